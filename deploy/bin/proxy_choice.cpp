// SPDX-License-Identifier: Apache-2.0
#include "proxy_choice.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

// Decides by host text alone, with no name lookup, whether a host is local or is exempted by a
// comma-separated list. Loopback is tested on its own, without the list. For the list, the host is
// first parsed as an address: if that works, entries are compared as address ranges bit by bit,
// otherwise as domain names by suffix.
bool alwaysDirect(std::string_view host) {
  const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  if (std::ranges::equal(host, std::string_view("localhost"), {}, lower)) return true;

  in_addr v4{};
  const std::string hostText(host);
  if (::inet_pton(AF_INET, hostText.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;

  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
  const std::string inner(host.substr(1, host.size() - 2));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

namespace {

/// An address literal as bytes: 4 for IPv4, 16 for IPv6 (brackets allowed).
std::string addressBytes(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  const std::string literal(text);
  unsigned char bytes[16];
  if (::inet_pton(AF_INET, literal.c_str(), bytes) == 1) return std::string(reinterpret_cast<char*>(bytes), 4);
  if (::inet_pton(AF_INET6, literal.c_str(), bytes) == 1) return std::string(reinterpret_cast<char*>(bytes), 16);
  return {};
}

bool inRange(const std::string& address, std::string_view entry) {
  const size_t slash = entry.find('/');
  const std::string network = addressBytes(entry.substr(0, slash));
  // An entry that is a name gives no bytes, and families never mix: 4 bytes against 16 is no
  // match.
  if (network.empty() || network.size() != address.size()) return false;
  size_t bits = network.size() * 8;
  if (slash != std::string_view::npos) {
    const std::string_view text = entry.substr(slash + 1);
    if (text.empty() || text.size() > 3 || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    // At most three digits reach stoul, so it cannot throw; a length beyond the address width is
    // cut to it, and /0 matches the whole family.
    bits = std::min(bits, static_cast<size_t>(std::stoul(std::string(text))));
  }
  for (size_t bit = 0; bit < bits; ++bit) {
    const unsigned mask = 0x80u >> (bit % 8);
    if ((static_cast<unsigned char>(address[bit / 8]) & mask) != (static_cast<unsigned char>(network[bit / 8]) & mask))
      return false;
  }
  return true;
}

bool equalNoCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, {}, [](char c) { return std::tolower(static_cast<unsigned char>(c)); },
      [](char c) { return std::tolower(static_cast<unsigned char>(c)); });
}

}  // namespace

bool noProxyMatches(std::string_view list, std::string_view host) {
  const std::string address = addressBytes(host);
  for (size_t at = 0; at <= list.size();) {
    size_t end = list.find(',', at);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(at, end - at);
    // Moved on before any continue; after the last entry it passes list.size() and ends the loop.
    at = end + 1;
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (entry == "*") return true;
    if (entry.empty()) continue;
    if (!address.empty()) {
      if (inRange(address, entry)) return true;
      // An address never reaches the suffix test, where its dots would pass for domain labels.
      continue;
    }
    if (entry.front() == '.') entry.remove_prefix(1);
    if (equalNoCase(host, entry)) return true;
    // The size test keeps the index from wrapping. For example.com, api.example.com has its dot at
    // 15 - 11 - 1 = 3; badexample.com has a letter there and fails.
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        equalNoCase(host.substr(host.size() - entry.size()), entry))
      return true;
  }
  return false;
}
