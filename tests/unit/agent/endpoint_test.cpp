// SPDX-License-Identifier: Apache-2.0
#include "agent/endpoint.h"

#include <gtest/gtest.h>

#include "agent/url.h"
#include "preparation/settings.h"
#include "secrets_of.h"

namespace {

std::string registrationUrl(std::string_view addr, std::string_view port) {
  return composeUrl(addr, port, kRegistrationPath, kRegistrationQuery);
}

}  // namespace

TEST(CheckUrl, AcceptsAComposedEndpoint) {
  const auto target = checkUrl(registrationUrl("registry", "8501"), Secrets());
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(target->scheme + "://" + target->host + ":" + target->port + target->path + "?" + target->query,
            "https://registry:8501/v1/agent/service/register?replace-existing-checks=true");
}

TEST(CheckUrl, ParseFailureQuotesTheUrl) {
  struct Case {
    const char* addr;
    const char* port;
    const char* reason;
  };
  const Case cases[] = {
      {"registry", "abc", "Port number was not a decimal number between 0 and 65535"},
      {"registry", "8501 ", "Port number was not a decimal number between 0 and 65535"},
      {"registry", "99999", "Port number was not a decimal number between 0 and 65535"},
      {"reg istry", "8501", "Bad hostname"},
      {"reg%zzistry", "8501", "invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    const std::string url = registrationUrl(c.addr, c.port);
    const auto request = checkUrl(url, Secrets());
    ASSERT_FALSE(request) << url;
    EXPECT_EQ(request.error(), "parse \"" + url + "\": " + c.reason);
  }
}

TEST(CheckUrl, ParseFailureStaysOnOneLine) {
  const auto request = checkUrl(registrationUrl("reg\nis\"try\x01", "8501"), Secrets());
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error(),
            "parse \"https://reg\\nis\\\"try\\x01:8501/v1/agent/service/register?replace-existing-checks=true\": "
            "Bad hostname");
}

TEST(CheckUrl, ParseFailureMasksThePassword) {
  const auto request = checkUrl(registrationUrl("ops:s3cret@registry", "x"), Secrets());
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().find("s3cret"), std::string::npos) << request.error();
  EXPECT_NE(request.error().find("ops:***@registry"), std::string::npos) << request.error();
}

TEST(CheckUrl, BadEscapeInThePasswordIsNotQuoted) {
  const auto request = checkUrl(registrationUrl("ops:ab%zzcd@registry", "8501"), secretsOf({"ab%zzcd"}));
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error(),
            "parse \"https://ops:***@registry:8501/v1/agent/service/register?replace-existing-checks=true\": "
            "invalid URL escape in the password");
}

// A '/', '?' or '#' in a setting moves the PUT elsewhere, even where the URL
// parses: nothing is sent, and the line names the setting.
TEST(CheckEndpoint, OnlyTheRegistrationEndpointOnItsPort) {
  struct Case {
    const char* addr;
    const char* port;
    const char* reason;  // nullptr: the endpoint
  };
  const char* const addrSlash =
      "API_REGISTRY_ADDR holds a \"/\", so the URL is not the agent's "
      "/v1/agent/service/register?replace-existing-checks=true; give the host alone";
  const Case cases[] = {
      {"registry", "8501", nullptr},
      {"ops:pw@registry", "8501", nullptr},
      {"[::1]", "443", nullptr},
      {"registry", "08501", nullptr},  // the same port, written otherwise
      {"registry/", "8501", addrSlash},
      {"registry#", "8501",
       "API_REGISTRY_ADDR holds a \"#\", so the URL is not the agent's "
       "/v1/agent/service/register?replace-existing-checks=true; give the host alone"},
      {"registry", "8501/v1/kv/x?",
       "API_REGISTRY_PORT holds a \"/\", so the URL is not the agent's "
       "/v1/agent/service/register?replace-existing-checks=true; give the port number alone"},
      {"registry", "8501@other.test",
       "API_REGISTRY_PORT holds a \"@\", so the URL is not the agent's "
       "/v1/agent/service/register?replace-existing-checks=true; give the port number alone"},
  };
  for (const Case& c : cases) {
    const std::string url = registrationUrl(c.addr, c.port);
    const auto checked = checkEndpoint(url, parseTarget(url), c.addr, c.port, kRegistrationPath, kRegistrationQuery);
    if (c.reason == nullptr) {
      EXPECT_TRUE(checked) << url << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << url;
      EXPECT_EQ(checked.error(), "parse " + quotedEndpoint(url, c.addr) + ": " + c.reason);
    }
  }
  // An '@' in the port makes no password of what stands before it: the line
  // shows what was set.
  const auto at =
      checkEndpoint(registrationUrl("registry", "8501@x"), parseTarget(registrationUrl("registry", "8501@x")),
                    "registry", "8501@x", kRegistrationPath, kRegistrationQuery);
  ASSERT_FALSE(at);
  EXPECT_TRUE(at.error().starts_with("parse \"https://registry:8501@x/v1/")) << at.error();
}

TEST(ComposeUrl, ConcatenatesVerbatim) {
  struct Case {
    const char* addr;
    const char* port;
    const char* url;
  };
  const Case cases[] = {
      {"registry", "8501", "https://registry:8501/v1/agent/service/register?replace-existing-checks=true"},
      {"agent.test", "443", "https://agent.test:443/v1/agent/service/register?replace-existing-checks=true"},
      {"[::1]", "8501", "https://[::1]:8501/v1/agent/service/register?replace-existing-checks=true"},
      {"registry", "85 01", "https://registry:85 01/v1/agent/service/register?replace-existing-checks=true"},
  };
  for (const Case& c : cases) EXPECT_EQ(composeUrl(c.addr, c.port, kRegistrationPath, kRegistrationQuery), c.url);
}

TEST(AddressHint, NamesTheSettingToChange) {
  EXPECT_EQ(addressHint("registry"), "");
  EXPECT_EQ(addressHint("ops:pw@registry"), "");
  EXPECT_EQ(addressHint("[fd00::1]"), "");
  EXPECT_EQ(addressHint("https://registry"), "API_REGISTRY_ADDR holds a scheme (\"https://\"): give the host alone");
  EXPECT_EQ(addressHint("registry:8501"),
            "API_REGISTRY_ADDR holds a port: give the host alone, and the port in API_REGISTRY_PORT");
  EXPECT_EQ(addressHint("ops:pw@registry:8501"),
            "API_REGISTRY_ADDR holds a port: give the host alone, and the port in API_REGISTRY_PORT");
  EXPECT_EQ(addressHint("fd00::1"), "API_REGISTRY_ADDR holds an IPv6 address without brackets: write it as [fd00::1]");
}
