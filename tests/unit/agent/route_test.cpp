// SPDX-License-Identifier: Apache-2.0
#include "agent/route.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const Target kAgent{"https", "registry", "8501"};

ClientSettings withToken() {
  ClientSettings settings;
  settings.token = "6f2b9c1e-5d4a-4c3b-9a8e-1f2d3c4b5a69";
  settings.httpsProxy = "http://127.0.0.1:8888";
  return settings;
}

}  // namespace

TEST(RouteHop, TokenOnlyToTheAgentsOwnHostAndPort) {
  struct Case {
    const char* url;
    Target target;
    bool token;
  };
  const Case cases[] = {
      {"https://registry:8501/v1", {"https", "registry", "8501"}, true},
      {"https://Registry:8501/v2", {"https", "Registry", "8501"}, true},
      // Another service of the same machine gets no token.
      {"https://registry:8502/v1", {"https", "registry", "8502"}, false},
      {"https://registry/v1", {"https", "registry", ""}, false},
      {"https://other.test:8501/v1", {"https", "other.test", "8501"}, false},
  };
  const ClientSettings settings = withToken();
  for (const Case& c : cases) {
    const Hop hop = *routeHop(c.url, c.target, kAgent, settings, settings.token, true, "{}");
    EXPECT_EQ(hop.token, c.token ? settings.token : "") << c.url;
  }
}

TEST(RouteHop, HostHeaderBodyAndProxy) {
  const ClientSettings settings = withToken();
  const Hop put = *routeHop("https://registry:8501/v1", kAgent, kAgent, settings, settings.token, true, "{}");
  EXPECT_EQ(put.hostHeader, "registry:8501");
  EXPECT_EQ(put.body, "{}");
  EXPECT_EQ(put.proxy, "http://127.0.0.1:8888");
  EXPECT_EQ(put.connectTo, "");

  const Hop get =
      *routeHop("https://other.test/ui", {"https", "other.test", ""}, kAgent, settings, settings.token, false, "{}");
  EXPECT_EQ(get.hostHeader, "");
  EXPECT_FALSE(get.withBody);
  EXPECT_EQ(get.body, "");

  const Hop local = *routeHop("https://127.0.0.1:8501/v1", {"https", "127.0.0.1", "8501"}, kAgent, settings,
                              settings.token, true, "");
  EXPECT_EQ(local.proxy, "");
}

// Under API_REGISTRY_TLS_SERVER_NAME the agent's own hops carry the name and
// still connect to the address of the settings; other hosts keep theirs.
TEST(RouteHop, ServerNameRenamesOnlyTheAgentsHops) {
  ClientSettings settings = withToken();
  settings.tlsServerName = "client.dc1.example";
  settings.noProxy = "registry";
  const Hop agent = *routeHop("https://registry:8501/v1", kAgent, kAgent, settings, settings.token, true, "");
  EXPECT_EQ(agent.url, "https://client.dc1.example:8501/v1");
  EXPECT_EQ(agent.connectTo, "client.dc1.example:8501:registry:8501");
  EXPECT_EQ(agent.hostHeader, "registry:8501");
  EXPECT_EQ(agent.proxy, "");  // NO_PROXY names the host connected to
  EXPECT_EQ(agent.noProxy, "");

  const Target other{"https", "other.test", "8501"};
  const Hop away = *routeHop("https://other.test:8501/v1", other, kAgent, settings, settings.token, true, "");
  EXPECT_EQ(away.url, "https://other.test:8501/v1");
  EXPECT_EQ(away.connectTo, "");
  EXPECT_EQ(away.proxy, "http://127.0.0.1:8888");
  EXPECT_EQ(away.noProxy, "registry");
}

// A link-local agent is still reached through its own interface.
TEST(RouteHop, ServerNameKeepsTheZoneOfALinkLocalAgent) {
  ClientSettings settings;
  settings.tlsServerName = "client.dc1.example";
  const auto agent = parseTarget("https://[fe80::1%25eth0]:8501/v1");
  ASSERT_TRUE(agent);
  const Hop hop = *routeHop("https://[fe80::1%25eth0]:8501/v1", *agent, *agent, settings, settings.token, true, "");
  EXPECT_EQ(hop.url, "https://client.dc1.example:8501/v1");
  EXPECT_EQ(hop.connectTo, "client.dc1.example:8501:[fe80::1%eth0]:8501");
}
