// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "agent/url.h"
#include "base/client_settings.h"

/// Where one hop goes and how, every choice made: the URL libcurl is given
/// (whose host is the name the certificate is verified for), the headers
/// that go with it, the proxy, and the host and port to connect to instead
/// when they differ from the URL's.
struct Hop {
  std::string url;
  std::string hostHeader;            ///< "host:port" as the logged URL writes it; empty: libcurl's own
  std::string token;                 ///< sent as X-Consul-Token; empty: none
  std::string proxy;                 ///< empty: direct
  std::string noProxy;               ///< for libcurl to match against the URL's host
  std::string connectTo;             ///< "name:port:addr:port"; empty: none
  std::string_view proxyVariable;    ///< the variable that named `proxy`
  bool defaultHost = false;          ///< to the default host, as API_REGISTRY_ADDR is unset
  AgentClientVariables agentClient;  ///< the agent's own client's variables that are set
  bool withBody = true;              ///< false: a GET without a body
  std::string_view body;
};

/// The hop to `target` (the URL `url`), chosen by the tool's own policy:
/// - the token (the request's, as its source gave it) goes to the agent
///   that the settings name (`agent`: the same host and port) and to no other;
/// - the agent's own host and port, when API_REGISTRY_TLS_SERVER_NAME names
///   the host in its certificate, are reached under that name: the URL that
///   libcurl gets carries it (so it is verified and sent as SNI) and the
///   connection still goes to the address that the settings give;
/// - localhost and loopback literals never go through a proxy.
[[nodiscard]] std::expected<Hop, std::string> routeHop(const std::string& url, const Target& target,
                                                       const Target& agent, const ClientSettings& settings,
                                                       std::string_view token, bool withBody, std::string_view body);
