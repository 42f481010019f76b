// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

/// Whether `host` (as a URL writes it, IPv6 in brackets) is reached without
/// a proxy whatever the environment says: localhost and loopback literals.
[[nodiscard]] bool alwaysDirect(std::string_view host);

/// Whether NO_PROXY's `list` names `host` (IPv6 in brackets), read as
/// libcurl reads it: comma-separated names matched as themselves or as a
/// domain suffix (a leading dot optional), addresses and CIDR ranges, or "*".
/// Used where the host that libcurl sees is not the one connected to.
[[nodiscard]] bool noProxyMatches(std::string_view list, std::string_view host);

/// How a redirect answer is followed.
enum class RedirectMethod {
  kNone,  ///< not a redirect that is followed
  kGet,   ///< 301, 302, 303: go on with a GET without a body
  kSame,  ///< 307, 308: repeat the request with the same document
};
[[nodiscard]] RedirectMethod redirectMethod(long status);

/// The most of an error answer's body that is read, and then shown.
inline constexpr size_t kErrorBodyBytes = 512;
inline constexpr size_t kErrorExcerptBytes = 200;

/// The cause for a final answer that is not 2xx, on one line:
/// "agent answered with status 400: Invalid service address".
[[nodiscard]] std::string statusCause(long status, std::string_view bodyStart);
