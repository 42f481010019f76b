// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <vector>

#include "agent/endpoint.h"
#include "base/log.h"
#include "preparation/run.h"
#include "probe/health.h"
#include "process/supervision.h"

/// The heartbeat's health probe (API_REGISTRY_HEALTH): at each tick, the
/// probe first, and what the tick sends follows from its verdict; one line
/// at each change of state.
class HealthTicks {
 public:
  /// `passes`: the requests of a passing tick, one per check.
  HealthTicks(const Run& run, Secrets& secrets, const Log& log, pid_t child, const std::vector<Endpoint>& passes)
      : run_(run), secrets_(secrets), log_(log), child_(child), passes_(passes) {}

  /// Probes once within `bound`; the requests to send (pass, warn or fail
  /// of each check, with the probe's failure as the note), or the event
  /// that came meanwhile and ends the service's run.
  [[nodiscard]] std::expected<const std::vector<Endpoint>*, Event> tick(std::chrono::milliseconds bound, int signalFd);

 private:
  const Run& run_;
  Secrets& secrets_;
  const Log& log_;
  pid_t child_;
  const std::vector<Endpoint>& passes_;
  Health health_;
  std::vector<Endpoint> sent_;  ///< of a warning or failure: built once a state, as its note is
};
