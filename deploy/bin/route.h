// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "settings.h"
#include "transfer.h"
#include "url.h"

/// The hop to `target` (the URL `url`), chosen by the tool's own policy:
/// - the token goes to the agent that the settings name (`agent`: the same
///   host and port) and to no other;
/// - the agent's own host and port, when API_REGISTRY_TLS_SERVER_NAME names
///   the host in its certificate, are reached under that name: the URL that
///   libcurl gets carries it (so it is verified and sent as SNI) and the
///   connection still goes to the address that the settings give;
/// - localhost and loopback literals never go through a proxy.
[[nodiscard]] std::expected<Hop, std::string> routeHop(const std::string& url, const Target& target,
                                                       const Target& agent, const ClientSettings& settings,
                                                       bool withBody, std::string_view body);
