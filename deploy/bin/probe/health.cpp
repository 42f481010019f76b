// SPDX-License-Identifier: Apache-2.0
#include "probe/health.h"

// Turns one probe result per tick into a verdict, stepping state_ and note_, which last between
// calls: a pass resets both at once, while failures climb one step a tick, from passing to warning
// to critical.
Health::Verdict Health::next(const std::optional<std::string>& failure) {
  const State was = state_;
  if (!failure) {
    state_ = State::kPassing;
    note_.clear();
  } else if (was == State::kPassing) {
    state_ = State::kWarning;
    note_ = *failure;
  } else if (was == State::kWarning) {
    // A second failure in a row: critical, with what the probe says now.
    state_ = State::kCritical;
    note_ = *failure;
  }
  Verdict verdict{.state = state_, .note = note_, .line = std::nullopt};
  // A third failure in a row matched no branch above, so the critical note stands.
  if (state_ == was) return verdict;
  switch (state_) {
    case State::kPassing:
      verdict.line = "The service's health probe passes again: its checks pass";
      break;
    case State::kWarning:
      verdict.line = "The service's health probe failed: " + note_ + "; its checks warn";
      break;
    case State::kCritical:
      verdict.line = "The service's health probe failed twice in a row: " + note_ + "; its checks fail";
      break;
  }
  return verdict;
}
