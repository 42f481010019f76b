// SPDX-License-Identifier: Apache-2.0
#include "agent/url.h"

#include <gtest/gtest.h>

#include <string>

TEST(Quoted, MaskedEscapedAndOnOneLine) {
  EXPECT_EQ(quotedUrl("https://registry:8501/v1"), "\"https://registry:8501/v1\"");
  EXPECT_EQ(quotedUrl("https://ops:pw@registry:8501/v1"), "\"https://ops:***@registry:8501/v1\"");
  EXPECT_EQ(quotedUrl("https://r/\"q\"\\"), "\"https://r/\\\"q\\\"\\\\\"");
  EXPECT_EQ(quotedUrl("https://r/a\nb\n"), "\"https://r/a\\nb\\n\"");
  // A long one is cut, in whole characters, so that no line floods the log.
  std::string path;
  for (int i = 0; i < 1000; ++i) path += "\xc3\xa9";
  const std::string cut = quotedUrl("https://r/" + path);
  EXPECT_EQ(cut, "\"https://r/" + path.substr(0, 390) + "...\"");
}

TEST(BadEscape, FirstPercentThatStartsNoEscape) {
  EXPECT_FALSE(badEscape("https://r/%41%7e"));
  EXPECT_EQ(badEscape("https://r/%41%zz"), 13u);
  EXPECT_EQ(badEscape("https://r/%4"), 10u);
  EXPECT_EQ(badEscape("%"), 0u);
}

TEST(ParseTarget, SchemeHostAndPortAsLibcurlReadsThem) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"https://registry:8501/v1", "https", "registry", "8501"},
      {"https://Registry/v1", "https", "Registry", ""},
      {"https://[::1]:8501/", "https", "[::1]", "8501"},
      {"http://ops:pw@10.0.0.1:80/x?y#z", "http", "10.0.0.1", "80"},
  };
  for (const Case& c : cases) {
    const auto target = parseTarget(c.url);
    ASSERT_TRUE(target) << c.url;
    EXPECT_EQ(target->scheme, c.scheme);
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
  }
  EXPECT_FALSE(parseTarget("https://reg istry/"));
  EXPECT_FALSE(parseTarget("registry:8501"));
}

TEST(ResolveLocation, RelativeAndAbsoluteAgainstTheAnsweringUrl) {
  const std::string base = "https://registry:8501/v1/agent/service/register?replace-existing-checks=true";
  EXPECT_EQ(resolveLocation(base, "/moved"), "https://registry:8501/moved");
  EXPECT_EQ(resolveLocation(base, "next?x=1"), "https://registry:8501/v1/agent/service/next?x=1");
  EXPECT_EQ(resolveLocation(base, "https://other.test:9443/v1"), "https://other.test:9443/v1");
  EXPECT_EQ(resolveLocation(base, "//other.test/v1"), "https://other.test/v1");
  EXPECT_EQ(resolveLocation(base, "ftp://other.test/v1"), "ftp://other.test/v1");
  EXPECT_FALSE(resolveLocation(base, "https://bad host/"));
  // libcurl's own reason comes with the failure.
  EXPECT_FALSE(resolveLocation(base, "https://bad host/").error().empty());
}

TEST(WithHost, ReplacesTheHostOnly) {
  EXPECT_EQ(withHost("https://127.0.0.2:8501/v1?x=1", "client.dc1.example"), "https://client.dc1.example:8501/v1?x=1");
  EXPECT_FALSE(withHost("not a url", "client.dc1.example"));
}

// The token follows the agent and nothing else: the same host and the same
// port, the scheme's own port counting as written out.
TEST(SameAuthority, HostCaseAndPortWithItsDefault) {
  struct Case {
    Target a;
    Target b;
    bool same;
  };
  const Case cases[] = {
      {{"https", "registry", "8501"}, {"https", "registry", "8501"}, true},
      {{"https", "registry", "8501"}, {"https", "REGISTRY", "8501"}, true},
      {{"https", "registry", "443"}, {"https", "registry", ""}, true},
      {{"https", "registry", "8501"}, {"https", "registry", "8502"}, false},
      {{"https", "registry", "8501"}, {"https", "registry", ""}, false},
      {{"https", "registry", "8501"}, {"https", "other.test", "8501"}, false},
      {{"https", "[::1]", "8501"}, {"https", "[::1]", "9000"}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sameAuthority(c.a, c.b), c.same) << c.a.host << ":" << c.a.port << " " << c.b.host << ":" << c.b.port;
  EXPECT_EQ(effectivePort({"https", "registry", ""}), "443");
}

TEST(PathSegment, EscapesAllThatIsNotAPathCharacter) {
  EXPECT_EQ(pathSegment("web-1.a_b~c"), "web-1.a_b~c");
  EXPECT_EQ(pathSegment("a/b?c#d%e f"), "a%2Fb%3Fc%23d%25e%20f");
  EXPECT_EQ(pathSegment("caf\xc3\xa9:8080@x"), "caf%C3%A9:8080@x");
  EXPECT_EQ(queryValue("team a&b=c"), "team%20a%26b%3Dc");
}
