// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "registration_request.h"

using std::chrono::milliseconds;

/// API_REGISTRY_WAIT: one or more decimal numbers, each with a unit (ms, s,
/// m, h), as in "30s", "1m30s" or "1.5s"; "0" and "" mean a single attempt.
/// Anything else, or a wait longer than 7 days (168h), is a failure text
/// naming the variable.
[[nodiscard]] std::expected<milliseconds, std::string> parseWait(std::string_view text);

/// What the last failed attempt says about the next one.
struct AttemptOutcome {
  int failedAttempts = 1;  ///< attempts so far, all failed
  bool transient = false;  ///< the agent was not there or not ready yet
  std::optional<std::chrono::seconds> retryAfter;
  milliseconds elapsed{0};  ///< since the first attempt started
};

/// The pause before the next attempt, or none when the run should stop: the
/// failure is one that trying again cannot mend, or the wait has passed.
/// Pauses start near half a second and double up to about 5 s; `jitter`
/// (0 to 1) spreads them by a quarter either way, so that instances that
/// start together do not retry in lockstep. A Retry-After replaces the
/// pause, spread the same way but never shorter than it asks, nor than the
/// first pause. No pause runs past the wait: the last attempt starts as it
/// ends.
[[nodiscard]] std::optional<milliseconds> nextPause(const AttemptOutcome& outcome, milliseconds wait, double jitter);

/// "500ms", "2s", "1.5s".
[[nodiscard]] std::string pauseText(milliseconds pause);

/// Sends the request, and while `wait` allows and the agent is not ready,
/// sends it again. The client certificate, and the trust files that must
/// not be opened inside the exchange, are read once, before the first
/// attempt. Each failure that is tried again is reported through `report`
/// with the pause that follows; the last one is returned.
[[nodiscard]] std::expected<Response, std::string> sendWithin(const Request& request, const ClientSettings& settings,
                                                              const Secrets& secrets, milliseconds wait,
                                                              const std::function<void(std::string_view)>& report);
