// SPDX-License-Identifier: Apache-2.0
// A deregistration, as a stop makes it: with maintenance mode first and a
// drain when they are asked for, the requests bounded together by the
// stop's timeout, since the time at a stop is the orchestrator's.

#include <thread>

#include "commands/commands.h"
#include "commands/delivery.h"

int deregisterService(Run& run, Secrets& secrets, const Log& log) {
  auto endpoints = stopEndpoints(run, secrets);
  if (!endpoints) return log.failRun(endpoints.error());
  // The host's own lookup took its part of the timeout already.
  ClientSource source(run.client, secrets);
  StopSequence sequence(run, source, log, std::move(*endpoints), run.stopTimeSpent);
  // A pre-stop hook's drain holds the service's stop signal back.
  sequence.run([](std::chrono::milliseconds drain, std::string_view) { std::this_thread::sleep_for(drain); });
  if (sequence.failure()) return log.failRunAgain(*sequence.failure());
  return 0;
}
