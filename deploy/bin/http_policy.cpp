// SPDX-License-Identifier: Apache-2.0
#include "http_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

// Answers questions of HTTP handling from its arguments alone: whether a host is local or on a
// no-proxy list, what method a redirect status calls for, and how an error status reads as one
// line. Hosts are judged as text, with no name lookup: inet_pton tells an address literal from a
// name. The local test and the list test do not call each other, so a host such as localhost
// matches the list only if an entry covers it.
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
  // Empty means a name rather than an address; both callers rely on it.
  return {};
}

// `address` is in the form addressBytes gives. Families never match each other, and an entry
// without a slash must equal the whole address.
bool inRange(const std::string& address, std::string_view entry) {
  const size_t slash = entry.find('/');
  const std::string network = addressBytes(entry.substr(0, slash));
  if (network.empty() || network.size() != address.size()) return false;
  size_t bits = network.size() * 8;
  if (slash != std::string_view::npos) {
    const std::string_view text = entry.substr(slash + 1);
    // The limit of three digits also keeps std::stoul from throwing.
    if (text.empty() || text.size() > 3 || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
      return false;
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
    at = end + 1;
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (entry == "*") return true;
    if (entry.empty()) continue;
    // An address is held only against address entries, never against name suffixes.
    if (!address.empty()) {
      if (inRange(address, entry)) return true;
      continue;
    }
    if (entry.front() == '.') entry.remove_prefix(1);
    if (equalNoCase(host, entry)) return true;
    // The dot must stand right before the suffix: for example.com, api.example.com matches but
    // badexample.com does not.
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        equalNoCase(host.substr(host.size() - entry.size()), entry))
      return true;
  }
  return false;
}

RedirectMethod redirectMethod(long status) {
  switch (status) {
    case 301:
    case 302:
    case 303:
      return RedirectMethod::kGet;
    case 307:
    case 308:
      return RedirectMethod::kSame;
    default:
      return RedirectMethod::kNone;
  }
}

std::string statusCause(long status, std::string_view bodyStart) {
  std::string cause = "agent answered with status " + std::to_string(status);

  // The agent's own explanation, on one line: control bytes become blanks
  // and runs of blanks fold into one.
  std::string excerpt;
  for (const char c : bodyStart) {
    // The cast keeps UTF-8 bytes, negative in a signed char, from passing as control bytes.
    const bool blank = static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ';
    if (blank) {
      if (!excerpt.empty() && excerpt.back() != ' ') excerpt += ' ';
    } else {
      excerpt += c;
    }
  }
  while (!excerpt.empty() && excerpt.back() == ' ') excerpt.pop_back();
  if (excerpt.empty()) return cause;

  if (excerpt.size() > kErrorExcerptBytes) {
    // `cut` indexes the first byte dropped; the dots come on top of the limit.
    size_t cut = kErrorExcerptBytes;
    // Never split a UTF-8 sequence: back up over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(excerpt[cut]) & 0xC0) == 0x80) --cut;
    excerpt.resize(cut);
    excerpt += "...";
  }
  return cause + ": " + excerpt;
}
