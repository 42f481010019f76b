// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>

/// When the heartbeat passes its checks: a tick every `interval` from the
/// start, kept whatever a pass or a look takes, so that a slow pass makes
/// the next one neither late nor early; ticks missed while a pass overran
/// are skipped, not caught up in a burst. A registration made again moves
/// the next pass to at once, since its checks start critical.
class HeartbeatSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  /// The first pass at `start`; the second at `phase` (0 to 1) of the
  /// interval after it, so that supervisors started together do not pass
  /// together for ever; then every interval.
  HeartbeatSchedule(std::chrono::milliseconds interval, Clock::time_point start, double phase = 1)
      : interval_(interval), next_(start), phase_(phase) {}

  /// When the next pass is due.
  [[nodiscard]] Clock::time_point dueAt() const { return next_; }
  [[nodiscard]] bool due(Clock::time_point now) const { return now >= next_; }
  /// A pass made for the tick that was due, ended at `now`: the next tick
  /// is the first of the interval's ticks after `now`.
  void passed(Clock::time_point now);
  /// A pass at once (the registration was just made again); the ticks go on
  /// from it.
  void passNow(Clock::time_point now) { next_ = now; }
  [[nodiscard]] std::chrono::milliseconds interval() const { return interval_; }

 private:
  std::chrono::milliseconds interval_;
  Clock::time_point next_;
  double phase_;
  bool first_ = true;
};
