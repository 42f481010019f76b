// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attempts.h"
#include "log.h"
#include "registration_request.h"
#include "run.h"

/// Sends `request` as `attempts` allow, with what the attempts share read
/// first from its files; every attempt that is tried again is logged. The
/// failure is the line `Put "URL": cause`. `beforeSending` are warnings,
/// logged once the request is ready to go.
[[nodiscard]] std::expected<Response, SendFailure> deliver(const Request& request, const Run& run,
                                                           const Secrets& secrets, const Attempts& attempts,
                                                           const Log& log,
                                                           const std::vector<std::string>& beforeSending = {});

/// The endpoints that a stop uses: the deregistration's, and, with
/// maintenance mode on, the maintenance one's; each checked before anything
/// is sent, the failure its `parse` line.
struct StopEndpoints {
  Endpoint deregistration;
  std::optional<Endpoint> maintenance;  ///< none: maintenance mode is off
};
[[nodiscard]] std::expected<StopEndpoints, std::string> stopEndpoints(const Run& run, Secrets& secrets);

/// Why a service leaves at a stop, as the agent shows it.
inline constexpr std::string_view kMaintenanceReason = "The service is stopping";

/// The registry's part of a stop, as deregister-service and the supervisor
/// make it: maintenance mode or the deregistration first, then the caller's
/// drain, then the deregistration if it is not done. The requests share one
/// bound, API_REGISTRY_STOP_TIMEOUT: what one took, the next has no more
/// of, and maintenance mode gets half at most, so that the deregistration
/// is always tried. A drain between them takes none.
class Leaving {
 public:
  /// `spent`: of the bound, taken already (the host's own lookup).
  Leaving(const Run& run, const Secrets& secrets, const Log& log, StopEndpoints endpoints,
          std::chrono::milliseconds spent = std::chrono::milliseconds(0));

  /// Runs `refresh` before each request from then on (the token file's
  /// token as it is then).
  void refreshBefore(std::function<void()> refresh) { refresh_ = std::move(refresh); }
  /// The first request: maintenance mode when it is on, else the deregistration.
  void begin();
  /// The deregistration, unless it was made; `once`: a single attempt,
  /// where no stop is under way to bound a wait.
  void deregister(bool once = false);
  /// Whether a drain has anything to drain: not once the agent said that
  /// it knows no such service, since nothing was routed here.
  [[nodiscard]] bool drainWanted() const { return !unknown_; }
  /// The deregistration's failure, logged already, once it has failed.
  [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }

 private:
  /// Runs `request` with at most `share` of what is left of the bound.
  template <class Request>
  auto spend(std::chrono::milliseconds share, Request&& request);

  const Run& run_;
  const Secrets& secrets_;
  const Log& log_;
  StopEndpoints endpoints_;
  std::chrono::milliseconds left_;
  bool deregistered_ = false;
  bool unknown_ = false;
  std::optional<std::string> failure_;
  std::function<void()> refresh_;
};
