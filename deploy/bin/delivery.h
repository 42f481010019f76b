// SPDX-License-Identifier: Apache-2.0
#pragma once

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

/// Removes the registration of the run's service, bounded by the stop's
/// timeout (within which an agent that is not ready is tried again, unless
/// `once`), and logs the outcome: "Successfully deregistered", or that the
/// agent knew no such service. The failure is its line, not yet logged.
[[nodiscard]] std::expected<void, std::string> deregister(const Run& run, const Endpoint& endpoint,
                                                          const Secrets& secrets, const Log& log, bool once = false);

/// Puts the run's service in maintenance mode, bounded by the stop's
/// timeout, and logs that it is; the failure is its line, not yet logged.
[[nodiscard]] std::expected<void, std::string> enterMaintenance(const Run& run, const Endpoint& endpoint,
                                                                const Secrets& secrets, const Log& log);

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
