// SPDX-License-Identifier: Apache-2.0
#include "registration/heartbeat_schedule.h"

#include <algorithm>

void HeartbeatSchedule::passed(Clock::time_point now) {
  // At least a millisecond, so that the second pass never follows the first at once.
  const auto first = std::max(std::chrono::milliseconds(1),
                              std::chrono::milliseconds(static_cast<long long>(static_cast<double>(interval_.count()) *
                                                                               std::clamp(phase_, 0.0, 1.0))));
  next_ += first_ ? first : interval_;
  first_ = false;
  if (next_ <= now) next_ += ((now - next_) / interval_ + 1) * interval_;
}
