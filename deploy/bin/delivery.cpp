// SPDX-License-Identifier: Apache-2.0
#include "delivery.h"

#include <utility>

#include "host_address.h"
#include "one_line.h"

// Reads the client's files once, before the first attempt, so that every retry uses the same
// identity and CA content. When they cannot be loaded, the call returns a failure with nothing
// sent and `beforeSending` not logged.
std::expected<Response, SendFailure> deliver(const Request& request, const Run& run, const Secrets& secrets,
                                             const Attempts& attempts, const Log& log, std::string_view beforeSending) {
  const auto files = loadClientFiles(run.client);
  if (!files) return std::unexpected(SendFailure{sendFailureText(request, files.error()), false, std::nullopt, false});
  // The client keeps a pointer into `files` when there is an identity, and null otherwise, so
  // `files` has to stay alive until sendWithin returns.
  const Client client{run.client, files->identity ? &*files->identity : nullptr, secrets, files->caFileContent};
  if (!beforeSending.empty()) log.line(beforeSending);
  return sendWithin(request, client, attempts, [&](std::string_view line) { log.line(line); });
}

// A 404 counts as success only while `run.unsureId` is empty. Failures come back as text and are
// not logged here.
std::expected<void, std::string> deregister(const Run& run, const Endpoint& endpoint, const Secrets& secrets,
                                            const Log& log, std::chrono::milliseconds within, bool once) {
  const Request request{endpoint.url, Bytes(), true, run.service.id, endpoint.target};
  // `once` zeroes the wait alone and leaves the bound: with `within` at 5000 ms it gives a wait of
  // 0 and a bound of 5000, and without it both are 5000.
  const auto response =
      deliver(request, run, secrets, {.wait = once ? std::chrono::milliseconds(0) : within, .within = within}, log);
  if (!response) return std::unexpected(response.error().text);
  if (response->status != 404) {
    log.line("Successfully deregistered");
    return {};
  }
  // The agent knows no such service: the state that a stop wants, unless
  // the ID is a guess that another address would have made otherwise.
  if (!run.unsureId.empty())
    return std::unexpected("Service " + inQuotes(run.service.id) +
                           " is unknown to the agent, but it may not be the ID that was registered: __IP__ is "
                           "filled with " +
                           run.unsureId + std::string(kIpFromFix));
  // Success as well, so deregistering a second time does no harm to the caller's result.
  log.line("Service " + inQuotes(run.service.id) + " was not registered");
  return {};
}

std::expected<void, std::string> enterMaintenance(const Run& run, const Endpoint& endpoint, const Secrets& secrets,
                                                  const Log& log, std::chrono::milliseconds within) {
  const Request request{endpoint.url, Bytes(), false, {}, endpoint.target};
  const auto response = deliver(request, run, secrets, {.wait = within, .within = within}, log);
  if (!response) return std::unexpected(response.error().text);
  log.line("Service " + inQuotes(run.service.id) + " is in maintenance mode");
  return {};
}

// All or nothing: if the maintenance endpoint cannot be made, the deregistration endpoint already
// built is dropped and the caller gets the error alone.
std::expected<StopEndpoints, std::string> stopEndpoints(const Run& run, Secrets& secrets) {
  StopEndpoints endpoints;
  auto url = agentEndpoint(run.agent, deregistrationTarget(run.service), secrets);
  if (!url) return std::unexpected(std::move(url.error()));
  endpoints.deregistration = std::move(*url);
  // With maintenance mode off its target is never built, so it cannot make the stop fail.
  if (run.stop.maintenance) {
    auto maintenance = agentEndpoint(run.agent, maintenanceTarget(run.service, kMaintenanceReason), secrets);
    if (!maintenance) return std::unexpected(std::move(maintenance.error()));
    endpoints.maintenance = std::move(*maintenance);
  }
  return endpoints;
}
