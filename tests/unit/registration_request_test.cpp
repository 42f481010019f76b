// SPDX-License-Identifier: Apache-2.0
#include "registration_request.h"

#include <gtest/gtest.h>

#include "settings.h"

TEST(BuildRequest, AcceptsAComposedEndpoint) {
  const auto request = buildRequest(composeRegUrl("registry", "8501"), "{}");
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->url, "https://registry:8501/v1/agent/service/register?replace-existing-checks=true");
  EXPECT_EQ(request->body, "{}");
}

TEST(BuildRequest, ParseFailureQuotesTheUrl) {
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
    const std::string url = composeRegUrl(c.addr, c.port);
    const auto request = buildRequest(url, "{}");
    ASSERT_FALSE(request) << url;
    EXPECT_EQ(request.error(), "parse \"" + url + "\": " + c.reason);
  }
}

TEST(BuildRequest, ParseFailureStaysOnOneLine) {
  const auto request = buildRequest(composeRegUrl("reg\nis\"try\x01", "8501"), "{}");
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error(),
            "parse \"https://reg\\nis\\\"try\\x01:8501/v1/agent/service/register?replace-existing-checks=true\": "
            "Bad hostname");
}

TEST(BuildRequest, ParseFailureMasksThePassword) {
  const auto request = buildRequest(composeRegUrl("ops:s3cret@registry", "x"), "{}");
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().find("s3cret"), std::string::npos) << request.error();
  EXPECT_NE(request.error().find("ops:***@registry"), std::string::npos) << request.error();
}

TEST(SettingsProblem, TokenAndClientIdentity) {
  struct Case {
    const char* token;
    const char* certificate;
    const char* key;
    const char* problem;  // nullptr: none
  };
  const Case cases[] = {
      {"", "", "", nullptr},
      {"b3f1-token", "/c.pem", "/k.pem", nullptr},
      {"with blanks and symbols !@#", "", "", nullptr},
      {"line\nbreak", "", "", "API_REGISTRY_TOKEN holds a line break or another control character"},
      {"tab\t", "", "", "API_REGISTRY_TOKEN holds a line break or another control character"},
      {"del\x7f", "", "", "API_REGISTRY_TOKEN holds a line break or another control character"},
      {"", "/c.pem", "",
       "API_REGISTRY_CLIENT_CERT and API_REGISTRY_CLIENT_KEY must be set together; only API_REGISTRY_CLIENT_CERT is "
       "set"},
      {"", "", "/k.pem",
       "API_REGISTRY_CLIENT_CERT and API_REGISTRY_CLIENT_KEY must be set together; only API_REGISTRY_CLIENT_KEY is "
       "set"},
  };
  for (const Case& c : cases) {
    ClientSettings settings;
    settings.token = c.token;
    settings.clientCertificate = c.certificate;
    settings.clientKey = c.key;
    const auto problem = settingsProblem(settings);
    SCOPED_TRACE(c.token);
    if (c.problem == nullptr) {
      EXPECT_FALSE(problem) << *problem;
    } else {
      ASSERT_TRUE(problem);
      EXPECT_EQ(*problem, c.problem);
    }
  }
}
