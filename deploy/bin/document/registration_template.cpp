// SPDX-License-Identifier: Apache-2.0
#include "document/registration_template.h"

#include <bit>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "base/one_line.h"

namespace {

/// Calls `onMarker` with the place of every address marker in `text` from
/// `from` on, left to right, a marker never overlapping the one before it.
/// Markers may stand every few bytes of a document of many megabytes, so
/// sixteen places are tested at once: a place starts a marker when its six
/// bytes all match.
template <typename OnMarker>
void forEachMarker(const char* text, size_t size, size_t from, OnMarker&& onMarker) {
  constexpr size_t kMarker = kAddressMarker.size();
  static_assert(kAddressMarker == "__IP__", "the block test below spells the marker out");
  size_t next = from;  // the first place where a marker may start
  size_t at = from;
  if constexpr (std::endian::native == std::endian::little) {
    using Bytes16 = unsigned char __attribute__((vector_size(16)));
    using Mask16 = signed char __attribute__((vector_size(16)));
    constexpr size_t kBlock = sizeof(Bytes16);
    const auto load = [&](size_t place) {
      Bytes16 bytes;
      std::memcpy(&bytes, text + place, kBlock);
      return bytes;
    };
    for (; at + kBlock + kMarker - 1 <= size; at += kBlock) {
      const Mask16 starts = (load(at) == '_') & (load(at + 1) == '_') & (load(at + 2) == 'I') & (load(at + 3) == 'P') &
                            (load(at + 4) == '_') & (load(at + 5) == '_');
      std::uint64_t halves[2];
      std::memcpy(halves, &starts, sizeof halves);
      for (size_t half = 0; half < 2; ++half)
        for (std::uint64_t lanes = halves[half]; lanes != 0;) {
          const auto lane = static_cast<size_t>(std::countr_zero(lanes)) / 8;
          lanes &= ~(std::uint64_t{0xff} << (lane * 8));
          const size_t place = at + half * 8 + lane;
          if (place < next) continue;
          onMarker(place);
          next = place + kMarker;
        }
    }
  }
  for (; at + kMarker <= size; ++at)
    if (at >= next && std::memcmp(text + at, kAddressMarker.data(), kMarker) == 0) {
      onMarker(at);
      next = at + kMarker;
    }
}

}  // namespace

std::expected<void, std::string> substituteMarker(Bytes& regData, std::string_view ip, size_t limit) {
  size_t markers = 0;
  forEachMarker(regData.data(), regData.size(), 0, [&](size_t) { ++markers; });
  if (markers == 0) return {};
  const size_t templateSize = regData.size();
  const size_t documentSize = templateSize - markers * kAddressMarker.size() + markers * ip.size();
  if (documentSize > limit)
    return std::unexpected("the document, its markers filled, would be larger than " + sizeText(limit));

  // One forward pass writes the document from the front while reading the
  // template ahead of it. An address longer than the marker needs room: the
  // block grows first and the template moves to its end, the distance that
  // the document will gain, so that writing never overtakes reading.
  size_t from = 0;
  if (documentSize > templateSize) {
    if (!regData.resize(documentSize)) return std::unexpected("out of memory");
    from = documentSize - templateSize;
    std::memmove(regData.data() + from, regData.data(), templateSize);
  }
  char* const bytes = regData.data();
  size_t to = 0;
  forEachMarker(bytes, regData.size(), from, [&](size_t at) {
    std::memmove(bytes + to, bytes + from, at - from);
    to += at - from;
    std::memcpy(bytes + to, ip.data(), ip.size());
    to += ip.size();
    from = at + kAddressMarker.size();
  });
  std::memmove(bytes + to, bytes + from, regData.size() - from);
  if (!regData.resize(documentSize)) return std::unexpected("out of memory");
  return {};
}

std::vector<std::string> templateWarnings(std::string_view templ, std::string_view ip) {
  std::vector<std::string> warnings;
  if (templ.find(kAddressMarker) == std::string_view::npos) {
    // Markers of other tools, and near misses of this one's.
    for (const std::string_view alike :
         {"${IP}", "{{IP}}", "{{ .IP }}", "{{.IP}}", "__ip__", "__Ip__", "__iP__", "__IP_", "_IP_"}) {
      if (templ.find(alike) == std::string_view::npos) continue;
      warnings.push_back("the template holds no " + std::string(kAddressMarker) + ", but holds " + inQuotes(alike) +
                         ": only " + std::string(kAddressMarker) +
                         " is filled with the address, and the rest is "
                         "registered as written");
      break;
    }
    return warnings;
  }
  if (ip.find(':') == std::string_view::npos) return warnings;
  // An IPv6 address in a URL stands in brackets: after "://", or before ":PORT".
  for (size_t at = templ.find(kAddressMarker); at != std::string_view::npos;
       at = templ.find(kAddressMarker, at + kAddressMarker.size())) {
    const size_t end = at + kAddressMarker.size();
    const bool afterScheme = templ.substr(0, at).ends_with("://");
    const bool beforePort =
        end + 1 < templ.size() && templ[end] == ':' && templ[end + 1] >= '0' && templ[end + 1] <= '9';
    if (!afterScheme && !beforePort) continue;
    // The URL's start (its scheme) and its port, as far as they go.
    size_t from = afterScheme ? at - 3 : at;
    while (from > 0 && std::isalpha(static_cast<unsigned char>(templ[from - 1]))) --from;
    size_t to = end;
    if (beforePort)
      for (++to; to < templ.size() && templ[to] >= '0' && templ[to] <= '9';) ++to;
    const std::string written(templ.substr(from, to - from));
    const std::string bracketed = std::string(templ.substr(from, at - from)) + "[" + std::string(kAddressMarker) + "]" +
                                  std::string(templ.substr(end, to - end));
    warnings.push_back(std::string(kAddressMarker) + " is filled with the IPv6 address " + std::string(ip) +
                       ", which a URL holds only in brackets: write " + inQuotes(bracketed, 200) + " for " +
                       inQuotes(written, 200));
    break;
  }
  return warnings;
}
