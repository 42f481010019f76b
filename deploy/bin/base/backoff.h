// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <algorithm>
#include <chrono>

/// Pauses that start at `first` and double up to `longest`, each spread by
/// a quarter either way, so that instances that fail together do not try
/// again in lockstep. One type, a parameter set for each use.
class Backoff {
 public:
  struct Steps {
    std::chrono::milliseconds first;
    std::chrono::milliseconds longest;
  };
  constexpr explicit Backoff(Steps steps) : steps_(steps) {}

  /// The next pause; `jitter` (0 to 1) places it within its spread.
  [[nodiscard]] std::chrono::milliseconds next(double jitter) {
    base_ = base_.count() == 0 ? steps_.first : std::min(base_ * 2, steps_.longest);
    return spread(base_, jitter);
  }
  /// The pause after `failures` in a row (from 1), for a caller that counts them itself.
  [[nodiscard]] static std::chrono::milliseconds after(Steps steps, int failures, double jitter) {
    std::chrono::milliseconds base = steps.first;
    for (int i = 1; i < failures && base < steps.longest; ++i) base = std::min(base * 2, steps.longest);
    return spread(base, jitter);
  }
  /// `base`, a quarter either way.
  [[nodiscard]] static std::chrono::milliseconds spread(std::chrono::milliseconds base, double jitter) {
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(base.count()) * (0.75 + 0.5 * jitter)));
  }
  /// After a success: the next pause is the first again.
  void reset() { base_ = std::chrono::milliseconds(0); }
  /// Whether a pause has been given since the last reset.
  [[nodiscard]] bool started() const { return base_.count() != 0; }

 private:
  Steps steps_;
  std::chrono::milliseconds base_{0};
};

/// The attempts of a request within API_REGISTRY_WAIT: 0.5 s doubling to 5 s.
inline constexpr Backoff::Steps kAttemptSteps{std::chrono::milliseconds(500), std::chrono::seconds(5)};
/// An agent that answers but is overloaded, or is away: 1 s doubling to 30 s.
inline constexpr Backoff::Steps kContactSteps{std::chrono::seconds(1), std::chrono::seconds(30)};
/// An answer that looking again soon would only repeat (a refusal, a
/// redirect, a page that is not the agent's): 30 s doubling to 5 min.
inline constexpr Backoff::Steps kRefusalSteps{std::chrono::seconds(30), std::chrono::minutes(5)};
