// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

/// Whether `host` (as a URL writes it, IPv6 in brackets) is reached without
/// a proxy whatever the environment says: localhost and loopback literals.
[[nodiscard]] bool alwaysDirect(std::string_view host);

/// Whether NO_PROXY's `list` names `host` (IPv6 in brackets), read exactly
/// as libcurl reads it. Used where the host that libcurl sees is not the one
/// connected to, so that the route does not depend on which of the two
/// matched.
[[nodiscard]] bool noProxyMatches(std::string_view list, std::string_view host);
