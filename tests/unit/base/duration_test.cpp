// SPDX-License-Identifier: Apache-2.0
#include "base/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using std::chrono::milliseconds;

// A TTL in the agent's units, the shorter ones included; the settings keep
// theirs.
TEST(ParseAgentDuration, TakesTheAgentsUnits) {
  const std::pair<const char*, milliseconds> cases[] = {
      {"15s", milliseconds(15'000)}, {"1m30s", milliseconds(90'000)}, {"1500us", milliseconds(2)},
      {"1us", milliseconds(1)},      {"1\xc2\xb5s", milliseconds(1)}, {"1\xce\xbcs", milliseconds(1)},
      {"1ns", milliseconds(1)},      {"2500000ns", milliseconds(3)},  {"168h", milliseconds(168LL * 3'600'000)},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(parseAgentDuration("TTL", text, std::chrono::hours(168)).value(), expected) << text;
  EXPECT_EQ(parseAgentDuration("TTL", "999h", std::chrono::hours(168), "too long").error(), "too long");
  EXPECT_EQ(parseAgentDuration("TTL", "15", std::chrono::hours(168)).error(),
            "TTL is not a duration: \"15\"; give a number with a unit, such as 30s, 2m or 1m30s (ns, us, ms, s, m, h)");
  EXPECT_FALSE(parseDuration("API_REGISTRY_WAIT", "1us", std::chrono::hours(168)).has_value());
}

TEST(DurationText, AsTheSettingsWriteIt) {
  const std::pair<milliseconds, const char*> cases[] = {
      {milliseconds(500), "500ms"},    {milliseconds(3000), "3s"},         {milliseconds(3333), "3.333s"},
      {milliseconds(90'000), "1m30s"}, {milliseconds(201'600'000), "56h"}, {milliseconds(3'601'500), "1h1.5s"},
  };
  for (const auto& [duration, text] : cases) EXPECT_EQ(durationText(duration), text);
}

// Decimal fractions that binary floating point cannot hold exactly come out
// at the nearest millisecond, not cut below it, and read back as written.
TEST(ParseDuration, RoundsToTheNearestMillisecond) {
  const std::pair<const char*, milliseconds> cases[] = {
      {"1.001s", milliseconds(1001)},      {"0.29h", milliseconds(1'044'000)}, {"1m0.001s", milliseconds(60'001)},
      {"0.007s", milliseconds(7)},         {"2.5ms", milliseconds(3)},         {"1.1m", milliseconds(66'000)},
      {"0.3s0.3s", milliseconds(600)},
  };
  for (const auto& [text, expected] : cases) {
    const auto parsed = parseDuration("API_REGISTRY_WAIT", text, std::chrono::hours(168));
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, expected) << text;
  }
  EXPECT_EQ(durationText(milliseconds(1001)), "1.001s");
  EXPECT_EQ(durationText(milliseconds(1'044'000)), "17m24s");
}
