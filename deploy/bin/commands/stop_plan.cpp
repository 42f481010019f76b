// SPDX-License-Identifier: Apache-2.0
#include "commands/stop_plan.h"

#include <algorithm>

// Turns the stop's settings into points in time counted from `start`. With a 30 s deadline, a 10 s
// grace and a 5 s timeout, the signal is due by 20 s and the requests keep their 5 s.
StopPlan::StopPlan(const StopSettings& settings, Clock::time_point start) : start_(start) {
  if (!settings.deadline) return;
  deadline_ = settings.deadline;
  // A grace under the kill's margin still has its signal before the kill.
  const milliseconds grace = std::max(settings.grace.value_or(kDeadlineGrace), kKillMargin);
  // A deadline shorter than the grace makes the signal due at the start itself.
  signalBy_ = start + std::max(*deadline_ - grace, milliseconds(0));
  requests_ = std::min(settings.timeout, std::max(*deadline_ - grace, milliseconds(0)));
}

std::optional<std::chrono::milliseconds> StopPlan::beforeSignal(Clock::time_point now) const {
  if (!planned()) return std::nullopt;
  return std::max(std::chrono::duration_cast<milliseconds>(signalBy_ - now), milliseconds(0));
}

std::chrono::milliseconds serviceEndBound(const StopSettings& settings) {
  if (!settings.deadline) return settings.timeout;
  // A 5 s timeout under a 3 s deadline gives 2.9 s.
  return std::min(settings.timeout, *settings.deadline - StopPlan::kKillMargin);
}
