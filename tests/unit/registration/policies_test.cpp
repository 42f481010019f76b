// SPDX-License-Identifier: Apache-2.0
// The watch's policies, driven through hours of time in microseconds.
#include <gtest/gtest.h>

#include "base/backoff.h"
#include "registration/heartbeat_schedule.h"
#include "registration/reregistration_budget.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Backoff, DoublesToItsLongestAndStartsAgainAfterAReset) {
  struct Case {
    Backoff::Steps steps;
    std::vector<std::chrono::milliseconds> pauses;  // at the middle of their spread
  };
  const Case cases[] = {
      {kContactSteps, {1s, 2s, 4s, 8s, 16s, 30s, 30s}},
      {kRefusalSteps, {30s, 60s, 120s, 240s, 300s, 300s}},
      {kAttemptSteps, {500ms, 1s, 2s, 4s, 5s, 5s}},
  };
  for (const Case& c : cases) {
    Backoff backoff(c.steps);
    for (int round = 0; round < 2; ++round) {
      std::vector<std::chrono::milliseconds> got;
      for (size_t i = 0; i < c.pauses.size(); ++i) got.push_back(backoff.next(0.5));
      EXPECT_EQ(got, c.pauses);
      // The same for a caller that counts its failures itself.
      for (size_t i = 0; i < c.pauses.size(); ++i)
        EXPECT_EQ(Backoff::after(c.steps, static_cast<int>(i) + 1, 0.5), c.pauses[i]);
      EXPECT_TRUE(backoff.started());
      backoff.reset();
      EXPECT_FALSE(backoff.started());
    }
    // A quarter either way.
    EXPECT_EQ(backoff.next(0), c.steps.first * 3 / 4);
    backoff.reset();
    EXPECT_EQ(backoff.next(1), c.steps.first * 5 / 4);
  }
}

TEST(ReRegistrationBudget, TwoAtOnceThenOneEvery30sAndAWarningAtTheThird) {
  ReRegistrationBudget budget;
  const auto start = Clock::time_point{} + 1h;
  EXPECT_EQ(budget.nextAt(start), start);
  EXPECT_FALSE(budget.count(start));
  EXPECT_EQ(budget.nextAt(start), start);
  EXPECT_FALSE(budget.count(start + 1s));
  EXPECT_EQ(budget.nextAt(start + 2s), start + 31s);
  EXPECT_TRUE(budget.count(start + 31s));
  EXPECT_EQ(budget.nextAt(start + 31s), start + 61s);
  EXPECT_FALSE(budget.count(start + 61s));  // said once
  // A quiet spell of more than a minute: two at once again, and no warning.
  const auto later = start + 61s + 61s;
  EXPECT_FALSE(budget.count(later));
  EXPECT_EQ(budget.nextAt(later), later);
  EXPECT_FALSE(budget.count(later));
  EXPECT_EQ(budget.nextAt(later), later + 30s);
}

TEST(ReRegistrationBudget, KeepsTenMinutesOfAnEndlessStreak) {
  // Removed every 30 s for a day: what is kept stays a streak of ten minutes.
  ReRegistrationBudget budget;
  auto now = Clock::time_point{} + 1h;
  for (int i = 0; i < 2 * 60 * 24; ++i) {
    now = std::max(now + 20s, budget.nextAt(now));
    (void)budget.count(now);
    ASSERT_LE(budget.kept(), 21u) << i;
  }
}

TEST(HeartbeatSchedule, TheSecondTickIsAtItsPhaseOfTheInterval) {
  const auto start = Clock::time_point{} + 1h;
  struct Case {
    double phase;
    std::chrono::milliseconds second;
  };
  for (const Case& c : {Case{1, 3000ms}, Case{0.25, 750ms}, Case{0, 1ms}}) {
    SCOPED_TRACE(c.phase);
    HeartbeatSchedule schedule(3s, start, c.phase);
    schedule.passed(start + 10ms);
    EXPECT_EQ(schedule.dueAt(), start + c.second + (c.phase == 0 ? 3s : 0s));
    schedule.passed(schedule.dueAt());
  }
}

TEST(HeartbeatSchedule, TicksKeepTheirCadenceWhateverAPassTakes) {
  const auto start = Clock::time_point{} + 1h;
  HeartbeatSchedule schedule(1s, start);
  EXPECT_TRUE(schedule.due(start));
  struct Step {
    std::chrono::milliseconds passEnds;  // after the start
    std::chrono::milliseconds nextDue;
  };
  // Quick passes keep the ticks; one that overruns two ticks skips them;
  // passes that each take longer than the interval keep the cadence too.
  const Step steps[] = {{10ms, 1s}, {1200ms, 2s}, {4500ms, 5s}, {5001ms, 6s}, {6999ms, 7s}, {9000ms, 10s}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.passEnds.count());
    schedule.passed(start + s.passEnds);
    EXPECT_EQ(schedule.dueAt(), start + s.nextDue);
    EXPECT_FALSE(schedule.due(start + s.passEnds));
  }
  // A registration made again: a pass at once, and the ticks go on from it.
  schedule.passNow(start + 9500ms);
  EXPECT_TRUE(schedule.due(start + 9500ms));
  schedule.passed(start + 9510ms);
  EXPECT_EQ(schedule.dueAt(), start + 10500ms);
  // A day of passes: the ticks never drift.
  for (int i = 0; i < 86'400; ++i) schedule.passed(schedule.dueAt() + 3ms);
  EXPECT_EQ(schedule.dueAt(), start + 10500ms + 86'400s);
}
