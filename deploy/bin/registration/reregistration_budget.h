// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <deque>

/// Registrations made again while contact with the agent held (an operator
/// or the agent's reaper removed the service): two at once, then one per
/// 30 s, so that a service that the agent keeps removing is not sent in a
/// loop. Only the last ten minutes are kept, whatever the run's length.
class ReRegistrationBudget {
 public:
  using Clock = std::chrono::steady_clock;

  /// When the next one may be sent.
  [[nodiscard]] Clock::time_point nextAt(Clock::time_point now) const;
  /// Counts one sent at `now`; true when it is the third within ten
  /// minutes, which is said once.
  bool count(Clock::time_point now);
  /// The entries kept.
  [[nodiscard]] size_t kept() const { return sent_.size(); }

  static constexpr std::chrono::seconds kEvery{30};
  static constexpr std::chrono::minutes kSpan{10};

 private:
  std::deque<Clock::time_point> sent_;
};
