// SPDX-License-Identifier: Apache-2.0
// The stop in its order: the registry's part first, so that no client is
// routed to a service that is going away, then the service's signal.
#include "commands/service_stop.h"

#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>

using Clock = std::chrono::steady_clock;

// Carries a stop from its signal to the service's wait status. stopRegistryThenService runs the
// registry's sequence with its drain, then stopService signals the service and loops over events
// until its end; stopUnregistered goes straight to stopService. One StopEvents spans the requests,
// the drain and the service's stop, and hands out what it noted in order of arrival. endLevel
// reads the signals gathered in passedOn: after a SIGTERM, a death by SIGTERM is info, one by
// SIGSEGV a warning.
Level endLevel(int waitStatus, const PassedOn& passedOn) {
  if (WIFSIGNALED(waitStatus))
    return passedOn.test(static_cast<size_t>(WTERMSIG(waitStatus))) ? Level::kInfo : Level::kWarning;
  return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) != 0 && passedOn.none() ? Level::kWarning : Level::kInfo;
}

void StopEvents::takeNow() {
  // With the limit at now, this takes one event at most. The time-out of an empty wait is not
  // noted: next() would hand it out later as the end of the drain or of the grace.
  const Event event = nextEvent(child_, Clock::now(), stops_);
  if (event.kind == Event::Kind::kTimeout) return;
  // Set when the end is taken, not when next() hands it out: the event may still wait behind a
  // noted stop signal, while the pid is already gone.
  if (event.kind == Event::Kind::kChildEnded) serviceEnded_ = true;
  noted_.push_back(event);
}

Event StopEvents::next(std::optional<Clock::time_point> until) {
  if (noted_.empty()) {
    const Event event = nextEvent(child_, until, stops_);
    if (event.kind == Event::Kind::kChildEnded) serviceEnded_ = true;
    return event;
  }
  const Event event = noted_.front();
  noted_.pop_front();
  return event;
}

int stopService(pid_t child, int signal, const StopSettings& settings, const StopPlan& plan, PassedOn& passedOn,
                const Log& log, StopEvents* events) {
  // A service reaped already is no pid to send to: another process may
  // have it by now.
  const auto give = [&](int given) {
    if (events == nullptr || !events->serviceEnded()) signalChild(child, given);
  };
  give(signal);
  passedOn.set(static_cast<size_t>(signal));
  // A plan counts from the stop's start, requests and drain included: a 30 s deadline kills at
  // 29.9 s. A grace counts from the signal just given. With neither, the wait has no limit.
  const auto killAt = plan.planned()   ? std::optional(plan.killAt())
                      : settings.grace ? std::optional(Clock::now() + *settings.grace)
                                       : std::nullopt;
  bool killed = false;
  for (;;) {
    // No limit once killed: killAt is past by then, and would bring time-out after time-out, each
    // with another SIGKILL, until the end is reaped.
    const auto until = killed ? std::nullopt : killAt;
    const Event event = events != nullptr ? events->next(until) : nextEvent(child, until, settings.signals);
    if (event.kind == Event::Kind::kChildEnded) return event.waitStatus;
    if (event.kind == Event::Kind::kStop) {
      give(event.signal);
      passedOn.set(static_cast<size_t>(event.signal));
    } else if (event.kind == Event::Kind::kTimeout) {
      log.warning(plan.planned()
                      ? "The service did not stop within API_REGISTRY_STOP_DEADLINE, " + pauseText(plan.deadline()) +
                            ": sending SIGKILL to its process group " + pauseText(StopPlan::kKillMargin) + " before it"
                      : "The service did not stop within API_REGISTRY_STOP_GRACE: sending SIGKILL");
      killGroup(child);
      killed = true;
      // Noted so that endLevel takes a death by this SIGKILL for info, not for a crash.
      passedOn.set(SIGKILL);
    }
  }
}

int stopUnregistered(pid_t child, int signal, const StopSettings& settings, const Log& log) {
  PassedOn passedOn;
  const int ended = stopService(child, signal, settings, StopPlan(settings, Clock::now()), passedOn, log);
  log.line("The service " + endText(ended), endLevel(ended, passedOn));
  return ended;
}

int stopRegistryThenService(pid_t child, int signal, const StopSettings& settings, StopSequence& sequence,
                            const Log& log, int signalFd) {
  const StopPlan plan(settings, Clock::now());
  // The requests see signals as they come: not left until each one ends.
  StopEvents events(child, settings.signals);
  if (signalFd >= 0) sequence.seeMeanwhile([&events] { events.takeNow(); }, signalFd);
  log.line("Received " + signalName(signal) + ": " +
           (settings.maintenance ? "entering maintenance mode" : "deregistering") + " before the service stops");

  std::optional<int> ended;  // the service's wait status, once it has ended
  sequence.run(
      [&](std::chrono::milliseconds drain, std::string_view shortened) {
        // Signals are passed on meanwhile; a second stop signal, or the
        // service's end, cuts the drain short.
        log.line("Draining for " + pauseText(drain) + std::string(shortened));
        const Event event = events.next(Clock::now() + drain);
        if (event.kind == Event::Kind::kChildEnded) {
          // Kept here because the end is handed out once: stopService would wait for it in vain.
          ended = event.waitStatus;
          log.line("The drain was cut short by the service's end");
        } else if (event.kind == Event::Kind::kStop || event.kind == Event::Kind::kOwnLimit) {
          log.line("The drain was cut short by " + signalName(event.signal));
        }
      },
      plan);

  PassedOn passedOn;
  // Also empty when the end was noted behind a stop signal that the drain took first: stopService
  // then sends nothing and gets the noted end from next().
  if (!ended) {
    log.line("Passing " + signalName(signal) + " on to the service");
    ended = stopService(child, signal, settings, plan, passedOn, log, &events);
  }
  log.line("The service " + endText(*ended), endLevel(*ended, passedOn));
  return exitStatusOf(*ended);
}
