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

// One form in every line, to a tenth of a second or to the millisecond;
// the agent's query syntax has its own.
TEST(DurationText, OneFormForLinesAndOneForTheAgent) {
  struct Case {
    milliseconds duration;
    const char* exact;  // durationText
    const char* tenth;  // pauseText
    const char* agent;  // agentWaitText
  };
  const Case cases[] = {
      {milliseconds(375), "375ms", "375ms", "375ms"},
      {milliseconds(1000), "1s", "1s", "1s"},
      {milliseconds(1500), "1.5s", "1.5s", "1500ms"},
      {milliseconds(3333), "3.333s", "3.3s", "3333ms"},
      {milliseconds(6250), "6.25s", "6.2s", "6250ms"},
      {milliseconds(10'000), "10s", "10s", "10s"},
      {milliseconds(60'000), "60s", "60s", "60s"},
      {milliseconds(90'000), "90s", "90s", "90s"},
      {milliseconds(300'000), "300s", "300s", "300s"},
      {milliseconds(3'601'500), "3601.5s", "3601.5s", "3601500ms"},
      {milliseconds(201'600'000), "56h", "56h", "201600s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration.count());
    EXPECT_EQ(durationText(c.duration), c.exact);
    EXPECT_EQ(pauseText(c.duration), c.tenth);
    EXPECT_EQ(agentWaitText(c.duration), c.agent);
  }
}

// Decimal fractions that binary floating point cannot hold exactly come out
// at the nearest millisecond, not cut below it, and read back as written.
TEST(ParseDuration, RoundsToTheNearestMillisecond) {
  const std::pair<const char*, milliseconds> cases[] = {
      {"1.001s", milliseconds(1001)},  {"0.29h", milliseconds(1'044'000)}, {"1m0.001s", milliseconds(60'001)},
      {"0.007s", milliseconds(7)},     {"2.5ms", milliseconds(3)},         {"1.1m", milliseconds(66'000)},
      {"0.3s0.3s", milliseconds(600)},
  };
  for (const auto& [text, expected] : cases) {
    const auto parsed = parseDuration("API_REGISTRY_WAIT", text, std::chrono::hours(168));
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, expected) << text;
  }
  EXPECT_EQ(durationText(milliseconds(1001)), "1.001s");
  EXPECT_EQ(durationText(milliseconds(1'044'000)), "1044s");
}
