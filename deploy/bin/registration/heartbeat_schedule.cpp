// SPDX-License-Identifier: Apache-2.0
#include "registration/heartbeat_schedule.h"

void HeartbeatSchedule::passed(Clock::time_point now) {
  next_ += interval_;
  if (next_ <= now) next_ += ((now - next_) / interval_ + 1) * interval_;
}
