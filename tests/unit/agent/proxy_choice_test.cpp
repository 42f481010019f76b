// SPDX-License-Identifier: Apache-2.0
#include "agent/proxy_choice.h"

#include <gtest/gtest.h>

#include <string>

TEST(AlwaysDirect, LocalhostAndLoopbackLiteralsOnly) {
  struct Case {
    const char* host;
    bool direct;
  };
  const Case cases[] = {
      {"localhost", true},  {"LocalHost", true},          {"127.0.0.1", true}, {"127.1.2.3", true},
      {"[::1]", true},      {"[::ffff:127.0.0.1]", true}, {"registry", false}, {"localhost.test", false},
      {"128.0.0.1", false}, {"[2001:db8::1]", false},     {"::1", false},      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(alwaysDirect(c.host), c.direct) << c.host;
}

TEST(NoProxyMatches, NamesDomainsAddressesAndRanges) {
  struct Case {
    const char* list;
    const char* host;
    bool matches;
  };
  const Case cases[] = {
      {"", "registry", false},
      {"*", "registry", true},
      {"registry", "registry", true},
      {"Registry", "registry", true},
      {"registry", "registry2", false},
      {".internal", "agent.internal", true},
      {"internal", "agent.internal", true},
      {"internal", "agentinternal", false},
      {"a.test, registry ,b.test", "registry", true},
      {"172.17.0.1", "172.17.0.1", true},
      {"172.17.0.0/16", "172.17.0.1", true},
      {"172.17.0.0/16", "172.18.0.1", false},
      {"10.0.0.0/8,172.17.0.0/16", "172.17.255.254", true},
      {"172.17.0.1", "172.17.0.10", false},
      // libcurl reads an IPv6 host as a name, without its brackets: no ranges.
      {"fd00::/8", "[fd00::1]", false},
      {"fd00::1", "[fd00::1]", true},
      {"[fd00::1]", "[fd00::1]", false},
      {"fd00::1", "[fd00::2]", false},
      // Trailing dots on either side, blanks as separators, "*" only alone.
      {"agent.test.", "agent.test", true},
      {"agent.test", "agent.test.", true},
      {"*,x", "agent.test", false},
      {"a.test b.test", "b.test", true},
      {"10.0.0.1/abc", "10.0.0.1", true},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"10.0.0.0/0", "10.0.0.1", false},
      {"172.17.0.0/16", "agent.internal", false},
  };
  for (const Case& c : cases) EXPECT_EQ(noProxyMatches(c.list, c.host), c.matches) << c.list << " " << c.host;
}
