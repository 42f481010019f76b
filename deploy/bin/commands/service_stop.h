// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <bitset>
#include <chrono>
#include <csignal>
#include <deque>
#include <optional>

#include "base/log.h"
#include "commands/delivery.h"
#include "commands/stop_plan.h"
#include "preparation/run.h"
#include "process/supervision.h"

/// The signals that the supervisor gave the service at its stop (its own
/// SIGKILL included).
using PassedOn = std::bitset<NSIG>;

/// How much the service's end matters: a crash (a signal that was no stop:
/// SIGSEGV, SIGABRT, a SIGKILL that the supervisor did not send) or a
/// failing status that no stop asked for is a warning, which alerting can
/// take.
[[nodiscard]] Level endLevel(int waitStatus, const PassedOn& passedOn);

/// What comes while the stop's own requests run: every other signal passed
/// on to the service at once, and the service's end and a further stop
/// signal taken and noted, so that the drain and the service's stop take
/// them first, as if they had waited.
class StopEvents {
 public:
  StopEvents(pid_t child, const StopSignals& stops) : child_(child), stops_(stops) {}
  /// Takes what has come, without waiting.
  void takeNow();
  /// The next event: one noted first, else the supervisor's wait until
  /// `until` (none: however long it takes).
  [[nodiscard]] Event next(std::optional<std::chrono::steady_clock::time_point> until);
  /// The service has ended and been reaped: nothing may be sent to its pid.
  [[nodiscard]] bool serviceEnded() const { return serviceEnded_; }

 private:
  pid_t child_;
  const StopSignals& stops_;
  std::deque<Event> noted_;
  bool serviceEnded_ = false;
};

/// Sends `signal` to the service and waits for its end; further stop
/// signals are passed on. Its process group is killed after
/// API_REGISTRY_STOP_GRACE, or under a deadline just before it (the grace
/// was kept for the service already, and what is left of the deadline is
/// its too). `passedOn` notes each signal given. Returns its wait status.
[[nodiscard]] int stopService(pid_t child, int signal, const StopSettings& settings, const StopPlan& plan,
                              PassedOn& passedOn, const Log& log, StopEvents* events = nullptr);

/// The service stopped as at a stop, without the registry's part, since
/// nothing is routed to it; its end logged. Returns its wait status.
int stopUnregistered(pid_t child, int signal, const StopSettings& settings, const Log& log);

/// The stop once `signal` has come: the registry's part in its order, then
/// `signal` passed on to the service, each step logged; under a deadline,
/// planned to fit it. `signalFd`: the supervisor's signal descriptor,
/// watching every signal, which the requests' waits poll. Returns the
/// service's exit status.
[[nodiscard]] int stopRegistryThenService(pid_t child, int signal, const StopSettings& settings, StopSequence& sequence,
                                          const Log& log, int signalFd = -1);
