// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include "base/log.h"
#include "preparation/run.h"
#include "probe/notify_socket.h"
#include "process/supervision.h"

/// How the wait for the service's readiness ended.
struct Readiness {
  enum class Kind { kReady, kInterrupted, kTimedOut } kind = Kind::kReady;
  Event event;  ///< of kInterrupted: a stop signal or the service's end
};

/// Waits until the running `child` is ready as run.ready.probe says: the
/// probe at once and then every interval, or, for notify, a READY=1 on
/// `notify`. Lines: one as the wait begins, one every 30 s with the last
/// failure, one when it is ready, and one at API_REGISTRY_READY_TIMEOUT.
/// Other signals are passed on meanwhile, as nextEvent does. `signalFd`:
/// the supervisor's signal descriptor, watching every signal.
[[nodiscard]] Readiness waitUntilReady(const Run& run, const Log& log, pid_t child, NotifySocket* notify, int signalFd);
