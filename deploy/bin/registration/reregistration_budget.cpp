// SPDX-License-Identifier: Apache-2.0
#include "registration/reregistration_budget.h"

#include <algorithm>

ReRegistrationBudget::Clock::time_point ReRegistrationBudget::nextAt(Clock::time_point now) const {
  return sent_.size() < 2 ? now : std::max(now, sent_.back() + kEvery);
}

bool ReRegistrationBudget::count(Clock::time_point now) {
  // Two in a row, again, once a quiet spell has passed.
  if (!sent_.empty() && now - sent_.back() > kEvery * 2) sent_.clear();
  while (!sent_.empty() && now - sent_.front() > kSpan) sent_.pop_front();
  sent_.push_back(now);
  return sent_.size() == 3;
}
