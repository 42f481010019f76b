// SPDX-License-Identifier: Apache-2.0
#include "commands/delivery.h"

#include <algorithm>
#include <utility>

#include "address/host_address.h"
#include "agent/transfer.h"
#include "base/one_line.h"

std::expected<Response, SendFailure> deliver(const Request& request, ClientSource& source, const Attempts& attempts,
                                             const Log& log, const std::vector<std::string>& beforeSending) {
  const auto client = source.client();
  if (!client)
    return std::unexpected(SendFailure{.text = sendFailureText(request, client.error()), .cause = client.error()});
  for (const std::string& warning : beforeSending) log.warning(warning);
  return sendWithin(request, *client, attempts, [&](std::string_view line) { log.warning(line); });
}

namespace {

/// What the agent said to a stop's request.
enum class StopAnswer { kDone, kUnknownService };

/// The attempts of a stop's request: bounded by `within`, a share of
/// `budget`, which `setting` gave; tried again while the agent is not ready,
/// unless `once`; `meanwhile` asked whenever `wakeFd` is readable.
Attempts stopAttempts(std::chrono::milliseconds within, std::chrono::milliseconds budget, std::string_view setting,
                      bool once, TransferSet* connections, const StopCheck& meanwhile = {}, int wakeFd = -1) {
  return {.wait = once ? std::chrono::milliseconds(0) : within,
          .within = within,
          .budget = budget,
          .stopCame = meanwhile,
          .wakeFd = meanwhile ? wakeFd : -1,
          .budgetSetting = setting,
          .shared = connections,
          .kept = connections != nullptr ? &connections->kept(TransferSet::Use::kStop) : nullptr};
}

/// Removes the registration of the run's service with `attempts` and logs
/// the outcome: "Successfully deregistered", or that the agent knew no such
/// service. The failure is its line, not yet logged: a request not
/// delivered, or the agent's word that it knows no such service where the
/// ID is a guess (Run::unsureId).
std::expected<StopAnswer, std::string> deregister(const Run& run, const Endpoint& endpoint, const Log& log,
                                                  const Attempts& attempts, const StopSequence::Send& send) {
  const Request request{
      .url = endpoint.url, .deregistration = true, .serviceId = run.service.id, .target = endpoint.target};
  const auto response = send(request, attempts);
  if (!response) return std::unexpected(response.error().text);
  if (!response->unknownService) {
    log.line("Successfully deregistered");
    return StopAnswer::kDone;
  }
  // The agent knows no such service: the state that a stop wants, unless
  // the ID is a guess that another address would have made otherwise.
  if (!run.unsureId.empty())
    return std::unexpected("Service " + inQuotes(run.service.id) +
                           " is unknown to the agent, but it may not be the ID that was registered: __IP__ is "
                           "filled with " +
                           run.unsureId + std::string(kIpFromFix));
  log.line("Service " + inQuotes(run.service.id) + " was not registered");
  return StopAnswer::kUnknownService;
}

/// Puts the run's service in maintenance mode with `attempts`, and logs
/// that it is. Where the agent knows no such service, the deregistration
/// that follows says so; the failure is its line, not yet logged.
std::expected<StopAnswer, std::string> enterMaintenance(const Run& run, const Endpoint& endpoint, const Log& log,
                                                        const Attempts& attempts, const StopSequence::Send& send) {
  const Request request{.url = endpoint.url, .serviceId = run.service.id, .target = endpoint.target};
  const auto response = send(request, attempts);
  if (!response) return std::unexpected(response.error().text);
  if (response->unknownService) return StopAnswer::kUnknownService;
  log.line("Service " + inQuotes(run.service.id) + " is in maintenance mode");
  return StopAnswer::kDone;
}

}  // namespace

StopSequence::StopSequence(const Run& run, ClientSource& source, const Log& log, StopEndpoints endpoints,
                           std::chrono::milliseconds spent)
    : run_(run),
      source_(source),
      log_(log),
      endpoints_(std::move(endpoints)),
      left_(std::max(run.stop.timeout - spent, std::chrono::milliseconds(0))),
      send_([this](const Request& request, const Attempts& attempts) {
        return deliver(request, source_, attempts, log_);
      }) {
  // The first request takes the service out of answers at once
  // (maintenance mode, else the deregistration itself); the drain then
  // gives clients time to stop routing here before the service stops.
  steps_.push_back(endpoints_.maintenance ? StopStep::kMaintenance : StopStep::kDeregistration);
  if (run.stop.drain > std::chrono::milliseconds(0)) steps_.push_back(StopStep::kDrain);
  if (endpoints_.maintenance) steps_.push_back(StopStep::kDeregistration);
}

void StopSequence::run(const std::function<void(std::chrono::milliseconds, std::string_view)>& drain,
                       const StopPlan& plan) {
  plan_ = plan;
  for (const StopStep step : steps_) {
    switch (step) {
      case StopStep::kMaintenance:
        enterMaintenance();
        break;
      case StopStep::kDrain:
        if (!unknown_) this->drain(drain);
        break;
      case StopStep::kDeregistration:
        deregister(bound(left_, false), false);
        break;
    }
  }
}

void StopSequence::deregisterOnce(std::chrono::milliseconds spent) {
  const auto end = serviceEndBound(run_.stop);
  Bound within{std::min(left_, end), run_.stop.timeout, {}};
  if (run_.stop.deadline && end < left_) within = {end, *run_.stop.deadline, StopPlan::kSetting};
  // Never less than half, whatever the checks' fails overran.
  within.within = std::max(within.within - spent, within.within / 2);
  deregister(within, true);
}

StopSequence::Bound StopSequence::bound(std::chrono::milliseconds share, bool halfOfSignal) const {
  Bound within{std::min(share, left_), run_.stop.timeout, {}};
  if (const auto before = plan_.beforeSignal(std::chrono::steady_clock::now())) {
    const auto fits = halfOfSignal ? *before / 2 : *before;
    if (fits < within.within) within = {fits, plan_.deadline(), StopPlan::kSetting};
  }
  return within;
}

template <class Request>
auto StopSequence::spend(const Bound& bound, Request&& request) {
  const auto start = std::chrono::steady_clock::now();
  auto result = request(bound);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  left_ -= std::min(took, left_);
  return result;
}

void StopSequence::enterMaintenance() {
  const auto entered = spend(bound(left_ / 2, true), [&](const Bound& within) {
    return ::enterMaintenance(
        run_, *endpoints_.maintenance, log_,
        stopAttempts(within.within, within.budget, within.setting, false, connections_, meanwhile_, wakeFd_), send_);
  });
  if (!entered) log_.error(entered.error());
  if (entered && *entered == StopAnswer::kUnknownService) unknown_ = true;
  lastFailed_ = !entered;
}

void StopSequence::drain(const std::function<void(std::chrono::milliseconds, std::string_view)>& wait) {
  const auto asked = run_.stop.drain;
  const auto before = plan_.beforeSignal(std::chrono::steady_clock::now());
  if (!before) return wait(asked, {});
  const std::string deadline = "the stop's deadline is " + pauseText(plan_.deadline());
  if (lastFailed_) {
    log_.line("Skipping the drain of " + pauseText(asked) + ": " +
              (endpoints_.maintenance ? "maintenance mode" : "the deregistration") +
              " failed, and clients are still routed here");
    return;
  }
  // A deregistration still to come keeps its share of the time.
  const bool deregistrationAfter = endpoints_.maintenance.has_value();
  const auto kept = deregistrationAfter ? std::min(left_, plan_.deregistrationReserve()) : std::chrono::milliseconds(0);
  const auto fits = *before - std::min(kept, *before);
  if (fits <= std::chrono::milliseconds(0)) {
    log_.line("Skipping the drain of " + pauseText(asked) + ": " + deadline + ", and none of it is left before the " +
              (deregistrationAfter ? "deregistration" : "service's stop signal"));
    return;
  }
  if (fits < asked) return wait(fits, ", not " + pauseText(asked) + ": " + deadline);
  wait(asked, {});
}

void StopSequence::deregister(const Bound& bound, bool once) {
  const auto removed = spend(bound, [&](const Bound& within) {
    return ::deregister(
        run_, endpoints_.deregistration, log_,
        stopAttempts(within.within, within.budget, within.setting, once, connections_, meanwhile_, wakeFd_), send_);
  });
  if (!removed) {
    log_.error(removed.error());
    failure_ = removed.error();
  } else if (*removed == StopAnswer::kUnknownService) {
    unknown_ = true;
  }
  lastFailed_ = !removed;
}

std::expected<StopEndpoints, std::string> stopEndpoints(const Run& run, Secrets& secrets) {
  StopEndpoints endpoints;
  auto url = agentEndpoint(run.agent, deregistrationTarget(run.service), secrets);
  if (!url) return std::unexpected(std::move(url.error()));
  endpoints.deregistration = std::move(*url);
  if (run.stop.maintenance) {
    auto maintenance = agentEndpoint(run.agent, maintenanceTarget(run.service, kMaintenanceReason), secrets);
    if (!maintenance) return std::unexpected(std::move(maintenance.error()));
    endpoints.maintenance = std::move(*maintenance);
  }
  return endpoints;
}
