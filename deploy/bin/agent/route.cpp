// SPDX-License-Identifier: Apache-2.0
#include "agent/route.h"

#include "agent/proxy_choice.h"

std::expected<Hop, std::string> routeHop(const std::string& url, const Target& target, const Target& agent,
                                         const ClientSettings& settings, std::string_view token, bool withBody,
                                         std::string_view body) {
  Hop hop;
  hop.url = url;
  hop.withBody = withBody;
  hop.body = withBody ? body : std::string_view();
  if (!target.port.empty()) hop.hostHeader = target.host + ":" + target.port;
  const bool toAgent = sameAuthority(target, agent);
  // A redirect to another host or port drops the token.
  if (toAgent) hop.token = token;

  if (toAgent && !settings.tlsServerName.empty()) {
    const auto renamed = withHost(url, settings.tlsServerName);
    // Never a silent fall-back: the connection goes to the settings' host.
    if (!renamed) return std::unexpected("cannot put API_REGISTRY_TLS_SERVER_NAME in the URL: " + renamed.error());
    const std::string port = effectivePort(target);
    // A link-local address keeps its zone ("[fe80::1%eth0]"), as the
    // system's resolver reads it.
    std::string host = target.host;
    if (!target.zone.empty() && host.ends_with(']')) host.insert(host.size() - 1, "%" + target.zone);
    hop.url = *renamed;
    hop.connectTo = settings.tlsServerName + ":" + port + ":" + host + ":" + port;
  }

  // When libcurl sees the certificate's name rather than the host connected
  // to, NO_PROXY is matched here, against the host that the settings give.
  const bool renamed = !hop.connectTo.empty();
  const bool direct = alwaysDirect(target.host) || (renamed && noProxyMatches(settings.noProxy, target.host));
  hop.proxy = direct ? "" : settings.httpsProxy;
  if (!hop.proxy.empty()) hop.proxyVariable = settings.httpsProxyVariable;
  hop.defaultHost = toAgent && settings.defaultRegistryHost;
  hop.agentClient = settings.agentClient;
  hop.noProxy = renamed ? "" : settings.noProxy;
  return hop;
}
