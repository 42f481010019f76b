// SPDX-License-Identifier: Apache-2.0
#include "agent/easy_options.h"

#include <gtest/gtest.h>

#include <memory>

// A failed option is named, whether libcurl refused its value or the value
// is of another kind than the option takes.
TEST(EasyOptions, TheFailingOptionIsNamed) {
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  ASSERT_TRUE(easy);
  EXPECT_TRUE(EasyOptions(easy.get()).set(CURLOPT_NOSIGNAL, 1L).set(CURLOPT_URL, "https://registry/").result());
  const auto wrongKind = EasyOptions(easy.get()).set(CURLOPT_NOSIGNAL, 1L).set(CURLOPT_URL, 1L).result();
  ASSERT_FALSE(wrongKind);
  EXPECT_EQ(wrongKind.error(), "setting up the transfer: CURLOPT_URL: a value of another kind than the option takes");
  const auto refused = EasyOptions(easy.get()).set(CURLOPT_SSLVERSION, 999L).set(CURLOPT_URL, "https://r/").result();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("setting up the transfer: CURLOPT_SSLVERSION: ", 0), 0u) << refused.error();
}
