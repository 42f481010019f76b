// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <algorithm>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "attempts.h"
#include "log.h"
#include "registration_request.h"
#include "run.h"

/// Sends `request` as `attempts` allow, with what the attempts share read
/// first from its files; every attempt that is tried again is logged. The
/// failure is the line `Put "URL": cause`. `beforeSending`, when not empty,
/// is logged once the request is ready to go.
[[nodiscard]] std::expected<Response, SendFailure> deliver(const Request& request, const Run& run,
                                                           const Secrets& secrets, const Attempts& attempts,
                                                           const Log& log, std::string_view beforeSending = {});

/// The stop's requests share one bound, API_REGISTRY_STOP_TIMEOUT: what one
/// request took, the next has no more of. A drain between them takes none.
class StopBudget {
 public:
  explicit StopBudget(std::chrono::milliseconds total) : left_(std::max(total, std::chrono::milliseconds(0))) {}

  [[nodiscard]] std::chrono::milliseconds left() const { return left_; }
  /// Runs `request` with at most `share` of what is left as its bound, and
  /// takes from what is left what it took.
  template <class Request>
  auto spend(std::chrono::milliseconds share, Request&& request) {
    const auto start = std::chrono::steady_clock::now();
    auto result = request(std::min(share, left_));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    left_ -= std::min(took, left_);
    return result;
  }

 private:
  std::chrono::milliseconds left_;
};

/// Removes the registration of the run's service, bounded by `within`
/// (inside which an agent that is not ready is tried again, unless
/// `once`), and logs the outcome: "Successfully deregistered", or that the
/// agent knew no such service. The failure is its line, not yet logged: a
/// request not delivered, or the agent's word that it knows no such service
/// where the ID is a guess (Run::unsureId).
[[nodiscard]] std::expected<void, std::string> deregister(const Run& run, const Endpoint& endpoint,
                                                          const Secrets& secrets, const Log& log,
                                                          std::chrono::milliseconds within, bool once = false);

/// Puts the run's service in maintenance mode, bounded by `within`, and
/// logs that it is; the failure is its line, not yet logged.
[[nodiscard]] std::expected<void, std::string> enterMaintenance(const Run& run, const Endpoint& endpoint,
                                                                const Secrets& secrets, const Log& log,
                                                                std::chrono::milliseconds within);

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
