// SPDX-License-Identifier: Apache-2.0
#include "commands/stop_plan.h"

#include <gtest/gtest.h>

using std::chrono::milliseconds;

namespace {

const StopPlan::Clock::time_point kStart{std::chrono::hours(1)};

TEST(StopPlan, KeepsTheGraceAndTheKillInsideTheDeadline) {
  struct Case {
    const char* grace;
    const char* timeout;
    const char* deadline;
    long long signalBy;  // ms after the stop signal
    long long requests;  // what the requests have together at most
  };
  const Case cases[] = {
      {"", "", "10s", 7000, 5000},    // the grace 3 s by default; the timeout fits
      {"0", "", "10s", 7000, 5000},   // a grace of 0 is unset
      {"1s", "", "10s", 9000, 5000},  // an explicit grace
      {"", "", "6s", 3000, 3000},     // the timeout cut to what is before the signal
      {"", "2s", "1h", 3'597'000, 2000},
      {"50ms", "", "1s", 900, 900},  // a grace under the kill's margin has its signal first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.grace) + " " + c.deadline);
    const auto settings = parseStopSettings("", "", c.grace, c.timeout, c.deadline);
    ASSERT_TRUE(settings) << settings.error();
    const StopPlan plan(*settings, kStart);
    ASSERT_TRUE(plan.planned());
    EXPECT_EQ(plan.signalBy() - kStart, milliseconds(c.signalBy));
    EXPECT_EQ(plan.killAt() - kStart, *settings->deadline - milliseconds(100));
    EXPECT_LE(plan.signalBy(), plan.killAt());
    EXPECT_EQ(plan.deregistrationReserve(), milliseconds(c.requests / 2));
    // What is left before the signal runs down with the clock, to none.
    EXPECT_EQ(plan.beforeSignal(kStart), milliseconds(c.signalBy));
    EXPECT_EQ(plan.beforeSignal(kStart + milliseconds(c.signalBy) / 2), milliseconds(c.signalBy - c.signalBy / 2));
    EXPECT_EQ(plan.beforeSignal(kStart + std::chrono::hours(2)), milliseconds(0));
  }
}

TEST(StopPlan, WithoutADeadlineNothingIsPlanned) {
  const auto settings = parseStopSettings("5s", "1", "2s", "3s");
  ASSERT_TRUE(settings);
  EXPECT_FALSE(settings->deadline);
  const StopPlan plan(*settings, kStart);
  EXPECT_FALSE(plan.planned());
  EXPECT_FALSE(plan.beforeSignal(kStart + std::chrono::hours(2)));
  EXPECT_EQ(serviceEndBound(*settings), milliseconds(3000));
  // A grace of 0 never kills, as an unset one: without it, the service
  // would be killed as soon as it is told to stop.
  EXPECT_FALSE(parseStopSettings("", "", "0", "")->grace);
  EXPECT_FALSE(parseStopSettings("", "", "0s", "")->grace);
}

TEST(StopPlan, TheServicesOwnEndStaysInsideTheDeadline) {
  EXPECT_EQ(serviceEndBound(*parseStopSettings("", "", "1s", "5s", "2s")), milliseconds(1900));
  EXPECT_EQ(serviceEndBound(*parseStopSettings("", "", "", "5s", "1m")), milliseconds(5000));
}

}  // namespace
