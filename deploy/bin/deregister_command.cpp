// SPDX-License-Identifier: Apache-2.0
// A deregistration, as a stop makes it: with maintenance mode first and a
// drain when they are asked for, every request bounded by the stop's
// timeout, since the time at a stop is the orchestrator's.
#include <curl/curl.h>

#include <thread>

#include "commands.h"
#include "delivery.h"

int deregisterService(Run& run, Secrets& secrets, const Log& log) {
  if (curl_global_init(CURL_GLOBAL_SSL) != CURLE_OK) log.fatal("cannot initialise libcurl");
  auto url = agentEndpoint(run.agent, deregistrationTarget(run.service), secrets);
  if (!url) log.fatal(url.error());
  std::string maintenanceUrl;
  if (run.stop.maintenance) {
    auto checked = agentEndpoint(run.agent, maintenanceTarget(run.service, kMaintenanceReason), secrets);
    if (!checked) log.fatal(checked.error());
    maintenanceUrl = std::move(*checked);
  }

  // Maintenance first takes the service out of answers at once; the drain
  // then gives clients time to stop routing here before the service stops.
  if (run.stop.maintenance) {
    if (const auto entered = enterMaintenance(run, maintenanceUrl, secrets, log); !entered) log.line(entered.error());
    std::this_thread::sleep_for(run.stop.drain);
  }
  const auto removed = deregister(run, *url, secrets, log);
  if (!removed) log.line(removed.error());
  if (!run.stop.maintenance) std::this_thread::sleep_for(run.stop.drain);
  if (!removed) log.fatal(removed.error());
  return 0;
}
