// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_request.h"
#include "base/duration.h"

/// What the last failed attempt says about the next one.
struct AttemptOutcome {
  int failedAttempts = 1;  ///< attempts so far, all failed
  bool transient = false;  ///< the agent was not there or not ready yet
  std::optional<std::chrono::seconds> retryAfter;
  std::chrono::milliseconds elapsed{0};  ///< since the first attempt started
};

/// The pause before the next attempt, or none when the run should stop: the
/// failure is one that trying again cannot mend, or the wait has passed.
/// Pauses start near half a second and double up to about 5 s; `jitter`
/// (0 to 1) spreads them by a quarter either way, so that instances that
/// start together do not retry in lockstep. A Retry-After replaces the
/// pause, spread the same way but never shorter than it asks, nor than the
/// first pause. No pause runs past the wait: the last attempt starts as it
/// ends.
[[nodiscard]] std::optional<std::chrono::milliseconds> nextPause(const AttemptOutcome& outcome,
                                                                 std::chrono::milliseconds wait, double jitter);

/// How long a request is tried: `wait` bounds trying again while the agent
/// is not ready (0: one attempt); `within`, when set, bounds everything,
/// every attempt and pause, as a request made at a stop is bounded, and is
/// `budget`'s share (API_REGISTRY_STOP_TIMEOUT) when that is set; and
/// `stopCame`, when set, abandons the attempt under way and any pause,
/// asked whenever `wakeFd` (a signal descriptor) is readable; without one,
/// every 100 ms of a pause and every second of an attempt.
struct Attempts {
  std::chrono::milliseconds wait{0};
  std::optional<std::chrono::milliseconds> within{};
  std::optional<std::chrono::milliseconds> budget{};
  StopCheck stopCame{};
  int wakeFd = -1;
  /// The setting that gave `budget`; empty: API_REGISTRY_STOP_TIMEOUT.
  std::string_view budgetSetting{};
  /// The set in which every attempt runs, and the transfer kept there for
  /// them (see SendBounds); none: each attempt on a transfer of its own.
  TransferSet* shared = nullptr;
  std::unique_ptr<Transfer>* kept = nullptr;
};

/// Sends the request, and while the attempts allow and the agent is not
/// ready, sends it again. Each failure that is tried again is reported
/// through `report` with the pause that follows; the last one is returned.
[[nodiscard]] std::expected<Response, SendFailure> sendWithin(const Request& request, const Client& client,
                                                              const Attempts& attempts,
                                                              const std::function<void(std::string_view)>& report);
