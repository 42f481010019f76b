// SPDX-License-Identifier: Apache-2.0
// A deregistration, as a stop makes it: with maintenance mode first and a
// drain when they are asked for, every request bounded by the stop's
// timeout, since the time at a stop is the orchestrator's.

#include <thread>

#include "commands.h"
#include "delivery.h"

int deregisterService(Run& run, Secrets& secrets, const Log& log) {
  const auto endpoints = stopEndpoints(run, secrets);
  if (!endpoints) log.fatal(endpoints.error());

  // Maintenance first takes the service out of answers at once; the drain
  // then gives clients time to stop routing here before the service stops.
  if (run.stop.maintenance) {
    if (const auto entered = enterMaintenance(run, *endpoints->maintenance, secrets, log); !entered)
      log.line(entered.error());
    std::this_thread::sleep_for(run.stop.drain);
  }
  const auto removed = deregister(run, endpoints->deregistration, secrets, log);
  if (!removed) log.line(removed.error());
  if (!run.stop.maintenance) std::this_thread::sleep_for(run.stop.drain);
  if (!removed) log.fatal(removed.error());
  return 0;
}
