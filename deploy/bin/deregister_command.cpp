// SPDX-License-Identifier: Apache-2.0
// A deregistration, as a stop makes it: with maintenance mode first and a
// drain when they are asked for, the requests bounded together by the
// stop's timeout, since the time at a stop is the orchestrator's.

#include <thread>

#include "commands.h"
#include "delivery.h"

int deregisterService(Run& run, Secrets& secrets, const Log& log) {
  auto endpoints = stopEndpoints(run, secrets);
  if (!endpoints) log.fatal(endpoints.error());
  // The host's own lookup took its part of the timeout already.
  Leaving leaving(run, secrets, log, std::move(*endpoints), run.stopTimeSpent);

  // Maintenance first takes the service out of answers at once; the drain
  // then gives clients time to stop routing here before the service stops.
  leaving.begin();
  if (leaving.drainWanted()) std::this_thread::sleep_for(run.stop.drain);
  leaving.deregister();
  if (leaving.failure()) log.fatal(*leaving.failure());
  return 0;
}
