// SPDX-License-Identifier: Apache-2.0
#include "commands/delivery.h"

#include <algorithm>
#include <utility>

#include "address/host_address.h"
#include "base/one_line.h"

std::expected<Response, SendFailure> deliver(const Request& request, const Run& run, const Secrets& secrets,
                                             const Attempts& attempts, const Log& log,
                                             const std::vector<std::string>& beforeSending) {
  const auto files = loadClientFiles(run.client);
  if (!files) return std::unexpected(SendFailure{.text = sendFailureText(request, files.error())});
  const Client client = files->client(run.client, secrets);
  for (const std::string& warning : beforeSending) log.warning(warning);
  return sendWithin(request, client, attempts, [&](std::string_view line) { log.warning(line); });
}

namespace {

/// What the agent said to a stop's request.
enum class Answer { kDone, kUnknownService };

/// Removes the registration of the run's service, bounded by `within`
/// (inside which an agent that is not ready is tried again, unless
/// `once`), and logs the outcome: "Successfully deregistered", or that the
/// agent knew no such service. The failure is its line, not yet logged: a
/// request not delivered, or the agent's word that it knows no such service
/// where the ID is a guess (Run::unsureId).
std::expected<Answer, std::string> deregister(const Run& run, const Endpoint& endpoint, const Secrets& secrets,
                                              const Log& log, std::chrono::milliseconds within, bool once) {
  const Request request{
      .url = endpoint.url, .deregistration = true, .serviceId = run.service.id, .target = endpoint.target};
  const auto response = deliver(
      request, run, secrets,
      {.wait = once ? std::chrono::milliseconds(0) : within, .within = within, .budget = run.stop.timeout}, log);
  if (!response) return std::unexpected(response.error().text);
  if (response->status != 404) {
    log.line("Successfully deregistered");
    return Answer::kDone;
  }
  // The agent knows no such service: the state that a stop wants, unless
  // the ID is a guess that another address would have made otherwise.
  if (!run.unsureId.empty())
    return std::unexpected("Service " + inQuotes(run.service.id) +
                           " is unknown to the agent, but it may not be the ID that was registered: __IP__ is "
                           "filled with " +
                           run.unsureId + std::string(kIpFromFix));
  log.line("Service " + inQuotes(run.service.id) + " was not registered");
  return Answer::kUnknownService;
}

/// Puts the run's service in maintenance mode, bounded by `within`, and
/// logs that it is. Where the agent knows no such service, the
/// deregistration that follows says so; the failure is its line, not yet
/// logged.
std::expected<Answer, std::string> enterMaintenance(const Run& run, const Endpoint& endpoint, const Secrets& secrets,
                                                    const Log& log, std::chrono::milliseconds within) {
  const Request request{.url = endpoint.url, .serviceId = run.service.id, .target = endpoint.target};
  const auto response =
      deliver(request, run, secrets, {.wait = within, .within = within, .budget = run.stop.timeout}, log);
  if (!response) return std::unexpected(response.error().text);
  if (response->status == 404) return Answer::kUnknownService;
  log.line("Service " + inQuotes(run.service.id) + " is in maintenance mode");
  return Answer::kDone;
}

}  // namespace

StopSequence::StopSequence(const Run& run, const Secrets& secrets, const Log& log, StopEndpoints endpoints,
                           std::chrono::milliseconds spent)
    : run_(run),
      secrets_(secrets),
      log_(log),
      endpoints_(std::move(endpoints)),
      left_(std::max(run.stop.timeout - spent, std::chrono::milliseconds(0))) {
  // The first request takes the service out of answers at once
  // (maintenance mode, else the deregistration itself); the drain then
  // gives clients time to stop routing here before the service stops.
  steps_.push_back(endpoints_.maintenance ? StopStep::kMaintenance : StopStep::kDeregistration);
  if (run.stop.drain > std::chrono::milliseconds(0)) steps_.push_back(StopStep::kDrain);
  if (endpoints_.maintenance) steps_.push_back(StopStep::kDeregistration);
}

void StopSequence::run(const std::function<void(std::chrono::milliseconds)>& drain) {
  for (const StopStep step : steps_) {
    switch (step) {
      case StopStep::kMaintenance:
        enterMaintenance();
        break;
      case StopStep::kDrain:
        if (!unknown_) drain(run_.stop.drain);
        break;
      case StopStep::kDeregistration:
        deregister(false);
        break;
    }
  }
}

void StopSequence::deregisterOnce() { deregister(true); }

template <class Request>
auto StopSequence::spend(std::chrono::milliseconds share, Request&& request) {
  const auto start = std::chrono::steady_clock::now();
  if (refresh_) refresh_();
  auto result = request(std::min(share, left_));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  left_ -= std::min(took, left_);
  return result;
}

void StopSequence::enterMaintenance() {
  const auto entered = spend(left_ / 2, [&](std::chrono::milliseconds within) {
    return ::enterMaintenance(run_, *endpoints_.maintenance, secrets_, log_, within);
  });
  if (!entered) log_.error(entered.error());
  if (entered && *entered == Answer::kUnknownService) unknown_ = true;
}

void StopSequence::deregister(bool once) {
  const auto removed = spend(left_, [&](std::chrono::milliseconds within) {
    return ::deregister(run_, endpoints_.deregistration, secrets_, log_, within, once);
  });
  if (!removed) {
    log_.error(removed.error());
    failure_ = removed.error();
  } else if (*removed == Answer::kUnknownService) {
    unknown_ = true;
  }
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
