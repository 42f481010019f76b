// SPDX-License-Identifier: Apache-2.0
#include "process/service_environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The service gets the tool's environment, less the token and the
// passwords that the settings carry; the hosts stay, and so does every
// other entry, in its order.
TEST(ServiceEnvironment, HoldsNoCredentialOfTheTools) {
  const char* const environment[] = {"PATH=/usr/bin",
                                     "API_REGISTRY_TOKEN=6f2b9c1e",
                                     "API_REGISTRY_ADDR=ops:S3cret@registry",
                                     "HTTPS_PROXY=http://u:p/w?#@proxy:3128",
                                     "https_proxy=http://proxy:3128",
                                     "HTTP_PROXY=http://u:kept@proxy:3128",
                                     "API_REGISTRY_TOKEN_FILE=/run/token",
                                     "API_REGISTRY_TOKENX=kept",
                                     "API_REGISTRY_ADDR_NOTE=a:b@c",
                                     "API_REGISTRY_ADDR",
                                     nullptr};
  EXPECT_EQ(serviceEnvironment(environment),
            (std::vector<std::string>{"PATH=/usr/bin", "API_REGISTRY_ADDR=registry", "HTTPS_PROXY=http://proxy:3128",
                                      "https_proxy=http://proxy:3128", "HTTP_PROXY=http://u:kept@proxy:3128",
                                      "API_REGISTRY_TOKEN_FILE=/run/token", "API_REGISTRY_TOKENX=kept",
                                      "API_REGISTRY_ADDR_NOTE=a:b@c", "API_REGISTRY_ADDR"}));
}

TEST(WithoutUserinfo, KeepsTheSchemeAndTheHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"registry", "registry"},
      {"ops:pw@registry", "registry"},
      {"ops@[fd00::1]", "[fd00::1]"},
      {"http://u:p@w@proxy:3128/", "http://proxy:3128/"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"", ""},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(withoutUserinfo(value), expected) << value;
}
