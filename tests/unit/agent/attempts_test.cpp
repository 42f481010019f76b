// SPDX-License-Identifier: Apache-2.0
#include "agent/attempts.h"

#include <gtest/gtest.h>

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ParseWait, DurationsAndWhatIsRefused) {
  struct Case {
    const char* text;
    long long ms;  // -1: refused
  };
  const Case cases[] = {
      {"", 0},          {"0", 0},       {"0s", 0},      {"30s", 30000},      {"2m", 120000},
      {"1m30s", 90000}, {"1.5s", 1500}, {"250ms", 250}, {"1h", 3600000},     {"1h2m3s4ms", 3723004},
      {".5s", 500},     {"30", -1},     {"00", -1},     {"-1s", -1},         {"1d", -1},
      {"1 s", -1},      {" 30s", -1},   {"30s ", -1},   {"s", -1},           {"1..5s", -1},
      {"1.2.3s", -1},   {"1e3s", -1},   {"1S", -1},     {"168h", 604800000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto wait = parseWait(c.text);
    if (c.ms < 0) {
      ASSERT_FALSE(wait);
      EXPECT_EQ(wait.error(), std::string("API_REGISTRY_WAIT is not a duration: \"") + c.text +
                                  "\"; give a number with a unit, such as 30s, 2m or 1m30s (ms, s, m, h)");
    } else {
      ASSERT_TRUE(wait) << wait.error();
      EXPECT_EQ(wait->count(), c.ms);
    }
  }
  // A duration past the longest wait is one; the line says what is wrong with it.
  for (const char* text : {"168h1ms", "1000000h"}) {
    const auto wait = parseWait(text);
    ASSERT_FALSE(wait) << text;
    EXPECT_EQ(wait.error(),
              std::string("API_REGISTRY_WAIT is longer than the longest wait, 168h (7 days): \"") + text + "\"");
  }
}

TEST(NextPause, BacksOffWithinTheWait) {
  struct Case {
    int failedAttempts;
    bool transient;
    std::optional<seconds> retryAfter;
    long long elapsedMs;
    long long waitMs;
    double jitter;
    long long pauseMs;  // -1: stop
  };
  const Case cases[] = {
      {1, true, {}, 0, 60000, 0.5, 500},     // first pause: half a second
      {2, true, {}, 600, 60000, 0.5, 1000},  // doubling
      {3, true, {}, 1700, 60000, 0.5, 2000},
      {4, true, {}, 3800, 60000, 0.5, 4000},
      {5, true, {}, 8000, 60000, 0.5, 5000},  // at most about 5 s
      {30, true, {}, 50000, 60000, 0.5, 5000},
      {1, true, {}, 0, 60000, 0.0, 375},  // jitter spreads by a quarter either way
      {1, true, {}, 0, 60000, 1.0, 625},
      {5, true, {}, 8000, 60000, 1.0, 6250},
      {2, true, seconds(7), 600, 60000, 0.5, 7000},  // Retry-After sets the pause
      {2, true, seconds(7), 600, 60000, 1.0, 8750},  // spread like any pause
      {2, true, seconds(7), 600, 60000, 0.0, 7000},  // but never shorter than asked
      {2, true, seconds(0), 600, 60000, 0.5, 500},   // nor than the first pause: no storm
      {2, true, seconds(0), 600, 60000, 0.0, 375},
      {3, true, {}, 29000, 30000, 0.5, 1000},  // the last pause is cut short
      {2, true, seconds(20), 25000, 30000, 0.5, 5000},
      {3, true, {}, 30000, 30000, 0.5, -1},  // no attempt after the wait
      {3, true, {}, 31000, 30000, 0.5, -1},
      {1, false, {}, 0, 60000, 0.5, -1},  // trying again cannot help
      {1, true, {}, 0, 0, 0.5, -1},       // no wait: one attempt
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.failedAttempts << " attempts, " << c.elapsedMs << " of " << c.waitMs);
    const auto pause = nextPause({c.failedAttempts, c.transient, c.retryAfter, milliseconds(c.elapsedMs)},
                                 milliseconds(c.waitMs), c.jitter);
    if (c.pauseMs < 0) {
      EXPECT_FALSE(pause) << pause->count();
    } else {
      ASSERT_TRUE(pause);
      EXPECT_EQ(pause->count(), c.pauseMs);
    }
  }
}

TEST(PauseText, MillisecondsUnderASecondThenSeconds) {
  EXPECT_EQ(pauseText(milliseconds(375)), "375ms");
  EXPECT_EQ(pauseText(milliseconds(1000)), "1s");
  EXPECT_EQ(pauseText(milliseconds(1500)), "1.5s");
  EXPECT_EQ(pauseText(milliseconds(6250)), "6.2s");
}
