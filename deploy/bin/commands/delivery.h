// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <algorithm>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_request.h"
#include "agent/attempts.h"
#include "agent/client_source.h"
#include "base/log.h"
#include "commands/stop_plan.h"
#include "preparation/run.h"

/// Sends `request` as `attempts` allow, with what the attempts share asked
/// of `source` first; every attempt that is tried again is logged. The
/// failure is the line `Put "URL": cause`. `beforeSending` are warnings,
/// logged once the request is ready to go.
[[nodiscard]] std::expected<Response, SendFailure> deliver(const Request& request, ClientSource& source,
                                                           const Attempts& attempts, const Log& log,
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

/// One step of the registry's part of a stop.
enum class StopStep { kMaintenance, kDrain, kDeregistration };

/// The registry's part of a stop, as deregister-service and the supervisor
/// make it: one list of steps, run in order by one loop. The requests share
/// one bound, API_REGISTRY_STOP_TIMEOUT: what one took, the next has no
/// more of, and maintenance mode gets half at most, so that the
/// deregistration is always tried. The drain between them takes none.
/// Under a stop's deadline (StopPlan), every step also fits before the
/// service's signal.
class StopSequence {
 public:
  /// `spent`: of the bound, taken already (the host's own lookup). Each
  /// request asks `source` for what it presents, as every other does.
  StopSequence(const Run& run, ClientSource& source, const Log& log, StopEndpoints endpoints,
               std::chrono::milliseconds spent = std::chrono::milliseconds(0));

  /// Sends the requests in `connections` from then on, on its transfer
  /// kept for the stop: they ride a connection that the supervisor's watch
  /// keeps there (a new stream of a held HTTP/2 one) instead of a handshake.
  void rideConnectionsOf(TransferSet& connections) { connections_ = &connections; }
  /// How a request goes, with its attempts: deliver() by default; a test's
  /// script in its place.
  using Send = std::function<std::expected<Response, SendFailure>(const Request&, const Attempts&)>;
  void sendThrough(Send send) { send_ = std::move(send); }
  /// While its requests and their pauses wait, `meanwhile` is asked
  /// whenever `wakeFd` (a signal descriptor) is readable, to take what has
  /// come; the requests are never abandoned for it.
  void seeMeanwhile(std::function<void()> meanwhile, int wakeFd) {
    meanwhile_ = [meanwhile = std::move(meanwhile)] {
      meanwhile();
      return false;
    };
    wakeFd_ = wakeFd;
  }
  /// Runs every step in order. `drain` waits the drain out as the command
  /// does (the supervisor passes signals on meanwhile, and may cut it
  /// short), given its length and, where `plan` shortened it, the words
  /// that say so (", not 5s: the stop's deadline is 10s"). It is skipped
  /// once the agent said that it knows no such service, since nothing was
  /// routed here. Under `plan`, the requests are cut to fit before the
  /// service's signal, the drain to fit between them, and it is skipped,
  /// with a line that says why, when the request before it failed (clients
  /// are still routed here, whatever it waits) or nothing of it fits.
  void run(const std::function<void(std::chrono::milliseconds, std::string_view)>& drain, const StopPlan& plan = {});
  /// The deregistration alone, one attempt, where no stop is under way to
  /// bound a wait: the service ended by itself, or never started. Bounded
  /// by serviceEndBound, of which the checks' fails took `spent` already.
  void deregisterOnce(std::chrono::milliseconds spent = std::chrono::milliseconds(0));
  /// Takes `spent` off the bound: what the stop waited for before its
  /// requests (a registration under way, whose answer it waited for).
  void charge(std::chrono::milliseconds spent) { left_ -= std::min(spent, left_); }
  /// The deregistration's failure, logged already, once it has failed.
  [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }

 private:
  /// A request's bound: the time that it has, and the budget of which it is
  /// a share, as its failure names it.
  struct Bound {
    std::chrono::milliseconds within;
    std::chrono::milliseconds budget;
    std::string_view setting;  ///< that gave the budget; empty: the stop's timeout
  };
  /// `share` of what is left of the stop's timeout; under the plan, no more
  /// than what is left before the signal, or half of it (`halfOfSignal`).
  [[nodiscard]] Bound bound(std::chrono::milliseconds share, bool halfOfSignal) const;
  /// Runs `request` within `bound`, and counts what it took.
  template <class Request>
  auto spend(const Bound& bound, Request&& request);
  void enterMaintenance();
  void drain(const std::function<void(std::chrono::milliseconds, std::string_view)>& wait);
  void deregister(const Bound& bound, bool once);

  const Run& run_;
  ClientSource& source_;
  const Log& log_;
  StopEndpoints endpoints_;
  /// The steps in their order: maintenance mode when it is on, else the
  /// deregistration; the drain when one is asked for; the deregistration
  /// after maintenance mode.
  std::vector<StopStep> steps_;
  std::chrono::milliseconds left_;
  bool unknown_ = false;
  bool lastFailed_ = false;  ///< the request before the drain failed
  StopPlan plan_;
  std::optional<std::string> failure_;
  TransferSet* connections_ = nullptr;
  StopCheck meanwhile_;
  int wakeFd_ = -1;
  Send send_;
};
