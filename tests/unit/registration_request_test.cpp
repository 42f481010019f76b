// SPDX-License-Identifier: Apache-2.0
#include "registration_request.h"

#include <gtest/gtest.h>

#include "settings.h"

TEST(BuildRequest, AcceptsAComposedEndpoint) {
  const auto request = buildRequest(composeRegUrl("registry", "8501"), *Bytes::copyOf("{}"), Secrets());
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->url, "https://registry:8501/v1/agent/service/register?replace-existing-checks=true");
  EXPECT_EQ(request->body.view(), "{}");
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
    const auto request = buildRequest(url, *Bytes::copyOf("{}"), Secrets());
    ASSERT_FALSE(request) << url;
    EXPECT_EQ(request.error(), "parse \"" + url + "\": " + c.reason);
  }
}

TEST(BuildRequest, ParseFailureStaysOnOneLine) {
  const auto request = buildRequest(composeRegUrl("reg\nis\"try\x01", "8501"), *Bytes::copyOf("{}"), Secrets());
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error(),
            "parse \"https://reg\\nis\\\"try\\x01:8501/v1/agent/service/register?replace-existing-checks=true\": "
            "Bad hostname");
}

TEST(BuildRequest, ParseFailureMasksThePassword) {
  const auto request = buildRequest(composeRegUrl("ops:s3cret@registry", "x"), *Bytes::copyOf("{}"), Secrets());
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().find("s3cret"), std::string::npos) << request.error();
  EXPECT_NE(request.error().find("ops:***@registry"), std::string::npos) << request.error();
}

TEST(BuildRequest, BadEscapeInThePasswordIsNotQuoted) {
  const auto request =
      buildRequest(composeRegUrl("ops:ab%zzcd@registry", "8501"), *Bytes::copyOf("{}"), Secrets({"ab%zzcd"}));
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error(),
            "parse \"https://ops:***@registry:8501/v1/agent/service/register?replace-existing-checks=true\": "
            "invalid URL escape in the password");
}
