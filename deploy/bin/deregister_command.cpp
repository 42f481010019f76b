// SPDX-License-Identifier: Apache-2.0
// A deregistration, as a stop makes it: with maintenance mode first and a
// drain when they are asked for, the requests bounded together by the
// stop's timeout, since the time at a stop is the orchestrator's.

#include <thread>

#include "commands.h"
#include "delivery.h"

int deregisterService(Run& run, Secrets& secrets, const Log& log) {
  const auto endpoints = stopEndpoints(run, secrets);
  if (!endpoints) log.fatal(endpoints.error());
  // The host's own lookup took its part of the timeout already.
  StopBudget budget(run.stop.timeout - run.stopTimeSpent);

  // Maintenance first takes the service out of answers at once; the drain
  // then gives clients time to stop routing here before the service stops.
  // It gets half of the budget at most, so that the deregistration is
  // always tried.
  if (run.stop.maintenance) {
    const auto entered = budget.spend(budget.left() / 2, [&](std::chrono::milliseconds within) {
      return enterMaintenance(run, *endpoints->maintenance, secrets, log, within);
    });
    if (!entered) log.line(entered.error());
    std::this_thread::sleep_for(run.stop.drain);
  }
  const auto removed = budget.spend(budget.left(), [&](std::chrono::milliseconds within) {
    return deregister(run, endpoints->deregistration, secrets, log, within);
  });
  if (!removed) log.line(removed.error());
  if (!run.stop.maintenance) std::this_thread::sleep_for(run.stop.drain);
  if (!removed) log.fatal(removed.error());
  return 0;
}
