// SPDX-License-Identifier: Apache-2.0
#include "agent/proxy_choice.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "address/host_address.h"
#include "base/one_line.h"

bool alwaysDirect(std::string_view host) {
  if (equalNoCase(host, "localhost")) return true;
  // In a URL's host an IPv6 address stands in brackets, and an IPv4 one
  // bare: an address of each family counts only in its own form.
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  return (host.find(':') != std::string_view::npos) == bracketed && isLoopbackAddress(host);
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

/// An IPv4 `address` inside `entry`, "10.0.0.0/8" or an address alone; a
/// prefix of 0 or 32 bits, or none, compares the whole address.
bool inRange4(const in_addr& address, std::string_view entry) {
  const size_t slash = entry.find('/');
  unsigned bits = 0;
  if (slash != std::string_view::npos) {
    // Read as atoi reads it: leading digits, else 0.
    for (size_t i = slash + 1; i < entry.size() && entry[i] >= '0' && entry[i] <= '9' && bits <= 32; ++i)
      bits = bits * 10 + static_cast<unsigned>(entry[i] - '0');
    if (bits > 32) return false;
  }
  in_addr network{};
  if (::inet_pton(AF_INET, std::string(entry.substr(0, slash)).c_str(), &network) != 1) return false;
  if (bits == 0 || bits == 32) return address.s_addr == network.s_addr;
  const uint32_t mask = 0xffffffffu << (32 - bits);
  return ((ntohl(address.s_addr) ^ ntohl(network.s_addr)) & mask) == 0;
}

}  // namespace

// libcurl's rules (7.88), so that routing is the same whether libcurl or the
// tool matches: the list "*" alone names every host; entries are separated
// by commas or blanks; an IPv4 address is matched against addresses and
// ranges; any other host, IPv6 literals included (libcurl sees them without
// brackets), by name, without one trailing dot on either side and one
// leading dot on the entry, as itself or as a domain suffix.
bool noProxyMatches(std::string_view list, std::string_view host) {
  if (list == "*") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  in_addr v4{};
  const bool ipv4 = ::inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1;
  if (!ipv4 && host.ends_with('.')) host.remove_suffix(1);

  for (size_t at = 0; at < list.size();) {
    while (at < list.size() && (isBlank(list[at]) || list[at] == ',')) ++at;
    const size_t end = std::min(list.find_first_of(" \t,", at), list.size());
    std::string_view entry = list.substr(at, end - at);
    at = end;
    if (entry.empty()) continue;
    if (ipv4) {
      if (inRange4(v4, entry)) return true;
      continue;
    }
    if (entry.ends_with('.')) entry.remove_suffix(1);
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.size() == host.size() && equalNoCase(host, entry)) return true;
    if (entry.size() < host.size() && host[host.size() - entry.size() - 1] == '.' &&
        equalNoCase(host.substr(host.size() - entry.size()), entry))
      return true;
  }
  return false;
}
