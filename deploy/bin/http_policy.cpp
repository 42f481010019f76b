// SPDX-License-Identifier: Apache-2.0
#include "http_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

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
    size_t cut = kErrorExcerptBytes;
    // Never split a UTF-8 sequence: back up over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(excerpt[cut]) & 0xC0) == 0x80) --cut;
    excerpt.resize(cut);
    excerpt += "...";
  }
  return cause + ": " + excerpt;
}
