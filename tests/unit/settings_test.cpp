// SPDX-License-Identifier: Apache-2.0
#include "settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(Env, EmptyCountsAsUnsetAndValuesAreVerbatim) {
  ::unsetenv("REGISTER_TEST_VAR");
  EXPECT_EQ(env("REGISTER_TEST_VAR", "fallback"), "fallback");
  ::setenv("REGISTER_TEST_VAR", "", 1);
  EXPECT_EQ(env("REGISTER_TEST_VAR", "fallback"), "fallback");
  ::setenv("REGISTER_TEST_VAR", " Agent.Example ", 1);
  EXPECT_EQ(env("REGISTER_TEST_VAR", "fallback"), " Agent.Example ");
  ::unsetenv("REGISTER_TEST_VAR");
}

TEST(ComposeRegUrl, ConcatenatesVerbatim) {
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
  for (const Case& c : cases) EXPECT_EQ(composeRegUrl(c.addr, c.port), c.url);
}

TEST(Userinfo, PasswordIsFoundAndRedacted) {
  struct Case {
    const char* url;
    const char* password;
    const char* redacted;
  };
  const Case cases[] = {
      {"https://registry:8501/v1", "", "https://registry:8501/v1"},
      {"https://ops:s3cret@registry:8501/v1", "s3cret", "https://ops:***@registry:8501/v1"},
      {"https://ops@registry:8501/v1", "", "https://ops@registry:8501/v1"},
      {"https://ops:p@ss@registry:8501/v1?next=a@b", "p@ss", "https://ops:***@registry:8501/v1?next=a@b"},
      {"http://proxy:3128", "", "http://proxy:3128"},
      {"user:pw@proxy:3128", "pw", "user:***@proxy:3128"},
      {"http://user:pw@proxy:3128", "pw", "http://user:***@proxy:3128"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(userinfoPassword(c.url), c.password);
    EXPECT_EQ(redactUrl(c.url), c.redacted);
  }
}
