// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "preparation/settings.h"

/// The stop planned inside one number, API_REGISTRY_STOP_DEADLINE: the
/// runtime's own grace period, after which it kills whatever still runs.
/// The service's stop signal comes the grace before the deadline at the
/// latest; the registry's requests and the drain share what is before it;
/// and whatever of the service still runs is killed just before the
/// deadline, so that the supervisor's own exit comes before the runtime's
/// kill. Without a deadline nothing is planned: each step takes what it
/// takes. Time is given, never read, so that a plan can be tested without
/// waiting.
class StopPlan {
 public:
  using Clock = std::chrono::steady_clock;
  using milliseconds = std::chrono::milliseconds;

  /// SIGKILL comes this long before the deadline: time for the service's
  /// end to be reaped and said, and for the supervisor to exit.
  static constexpr milliseconds kKillMargin{100};
  /// How a line names the deadline.
  static constexpr std::string_view kSetting = "API_REGISTRY_STOP_DEADLINE";

  /// No deadline.
  StopPlan() = default;
  /// The plan of a stop whose signal came at `start`.
  StopPlan(const StopSettings& settings, Clock::time_point start);

  [[nodiscard]] bool planned() const { return deadline_.has_value(); }
  /// The deadline itself, of a plan.
  [[nodiscard]] milliseconds deadline() const { return deadline_.value_or(milliseconds(0)); }
  /// The latest point for the service's stop signal, of a plan.
  [[nodiscard]] Clock::time_point signalBy() const { return signalBy_; }
  /// When whatever of the service still runs is killed, of a plan.
  [[nodiscard]] Clock::time_point killAt() const { return start_ + deadline() - kKillMargin; }
  /// What is left at `now` before the service's signal is due; of no plan,
  /// none.
  [[nodiscard]] std::optional<milliseconds> beforeSignal(Clock::time_point now) const;
  /// What a deregistration that comes after the drain keeps of the time
  /// before the signal: half of what the requests could have together at
  /// the start, so that a drain never leaves it less than maintenance mode
  /// could take.
  [[nodiscard]] milliseconds deregistrationReserve() const { return requests_ / 2; }

 private:
  std::optional<milliseconds> deadline_;
  Clock::time_point start_{};
  Clock::time_point signalBy_{};
  milliseconds requests_{0};  ///< the requests' bound at the start: the stop's timeout, or less
};

/// The bound on the service's own end (its checks failed, then its
/// deregistration): API_REGISTRY_STOP_TIMEOUT, within the deadline when one
/// is set, since a runtime that stops the supervisor meanwhile gives it no
/// more.
[[nodiscard]] std::chrono::milliseconds serviceEndBound(const StopSettings& settings);
