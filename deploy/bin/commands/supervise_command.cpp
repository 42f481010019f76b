// SPDX-License-Identifier: Apache-2.0
// Supervisor mode: register, run the service as a child, and at its stop
// deregister first, drain, and only then pass the stop on, so that no
// client is routed to a service that is going away. With a readiness
// probe, the service starts first and is registered once it is ready, so
// that none is routed to one that cannot serve yet.
#include <sys/wait.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <bitset>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/transfer.h"
#include "commands/commands.h"
#include "commands/delivery.h"
#include "commands/readiness.h"
#include "commands/service_end.h"
#include "commands/stop_plan.h"
#include "commands/watch.h"
#include "process/supervision.h"

namespace {

using Clock = std::chrono::steady_clock;

/// How much the service's end matters: a crash (a signal that was no stop:
/// SIGSEGV, SIGABRT, a SIGKILL that the supervisor did not send) or a
/// failing status that no stop asked for is a warning, which alerting can
/// take; `passedOn`: the signals that the supervisor gave the service at
/// its stop (its own SIGKILL included).
using Signals = std::bitset<NSIG>;
Level endLevel(int waitStatus, const Signals& passedOn) {
  if (WIFSIGNALED(waitStatus))
    return passedOn.test(static_cast<size_t>(WTERMSIG(waitStatus))) ? Level::kInfo : Level::kWarning;
  return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) != 0 && passedOn.none() ? Level::kWarning : Level::kInfo;
}

/// Sends `signal` to the service and waits for its end; further stop
/// signals are passed on. Its process group is killed after
/// API_REGISTRY_STOP_GRACE, or under a deadline just before it (the grace
/// was kept for the service already, and what is left of the deadline is
/// its too). `passedOn` notes each signal given. Returns its wait status.
int stopService(pid_t child, int signal, const StopSettings& settings, const StopPlan& plan, Signals& passedOn,
                const Log& log) {
  signalChild(child, signal);
  passedOn.set(static_cast<size_t>(signal));
  const auto killAt = plan.planned()   ? std::optional(plan.killAt())
                      : settings.grace ? std::optional(Clock::now() + *settings.grace)
                                       : std::nullopt;
  bool killed = false;
  for (;;) {
    const Event event = nextEvent(child, killed ? std::nullopt : killAt, settings.signals);
    if (event.kind == Event::Kind::kChildEnded) return event.waitStatus;
    if (event.kind == Event::Kind::kStop) {
      signalChild(child, event.signal);
      passedOn.set(static_cast<size_t>(event.signal));
    } else if (event.kind == Event::Kind::kTimeout) {
      log.warning(plan.planned()
                      ? "The service did not stop within API_REGISTRY_STOP_DEADLINE, " + pauseText(plan.deadline()) +
                            ": sending SIGKILL to its process group " + pauseText(StopPlan::kKillMargin) + " before it"
                      : "The service did not stop within API_REGISTRY_STOP_GRACE: sending SIGKILL");
      killGroup(child);
      killed = true;
      passedOn.set(SIGKILL);
    }
  }
}

/// The stop once `signal` has come: the registry's part in its order, then
/// `signal` passed on to the service, each step logged; under a deadline,
/// planned to fit it. Returns the service's exit status.
int stopRegistryThenService(pid_t child, int signal, const StopSettings& settings, StopSequence& sequence,
                            const Log& log) {
  const StopPlan plan(settings, Clock::now());
  log.line("Received " + signalName(signal) + ": " +
           (settings.maintenance ? "entering maintenance mode" : "deregistering") + " before the service stops");

  std::optional<int> ended;  // the service's wait status, once it has ended
  sequence.run(
      [&](std::chrono::milliseconds drain, std::string_view shortened) {
        // Signals are passed on meanwhile; a second stop signal, or the
        // service's end, cuts the drain short.
        log.line("Draining for " + pauseText(drain) + std::string(shortened));
        const Event event = nextEvent(child, Clock::now() + drain, settings.signals);
        if (event.kind == Event::Kind::kChildEnded) {
          ended = event.waitStatus;
          log.line("The drain was cut short by the service's end");
        } else if (event.kind == Event::Kind::kStop || event.kind == Event::Kind::kOwnLimit) {
          log.line("The drain was cut short by " + signalName(event.signal));
        }
      },
      plan);

  Signals passedOn;
  if (!ended) {
    log.line("Passing " + signalName(signal) + " on to the service");
    ended = stopService(child, signal, settings, plan, passedOn, log);
  }
  log.line("The service " + endText(*ended), endLevel(*ended, passedOn));
  return exitStatusOf(*ended);
}

/// With API_REGISTRY_READY: the started service is registered once it is
/// ready. Returns the exit status where the run ends here: the service
/// ended, or was stopped, before it could be found; nothing stays registered.
std::optional<int> registerOnceReady(Run& run, const Log& log, pid_t child, const Request& registration,
                                     StopSequence& sequence, NotifySocket* notify, ClientSource& source,
                                     SignalWake& wake) {
  const StopSignals& stops = run.stop.signals;
  // Stopped as at a stop, without the registry's part: nothing is routed here.
  const auto stopUnregistered = [&](int signal) {
    Signals passedOn;
    const int ended = stopService(child, signal, run.stop, StopPlan(run.stop, Clock::now()), passedOn, log);
    log.line("The service " + endText(ended), endLevel(ended, passedOn));
    return ended;
  };
  // The probes' waits pass every other signal on meanwhile; the
  // registration's see the stop signals alone.
  wake.watchAll();
  const Readiness ready = waitUntilReady(run, log, child, notify, wake.fd());
  wake.watchStops(stops);
  if (ready.kind == Readiness::Kind::kTimedOut) {
    log.line("Sending " + signalName(stops.front()) + " to the service");
    (void)stopUnregistered(stops.front());
    return 1;
  }
  if (ready.kind == Readiness::Kind::kInterrupted && ready.event.kind == Event::Kind::kChildEnded) {
    log.line("The service " + endText(ready.event.waitStatus) + " before it was ready: nothing was registered",
             endLevel(ready.event.waitStatus, Signals()));
    return exitStatusOf(ready.event.waitStatus);
  }
  if (ready.kind == Readiness::Kind::kInterrupted) {
    // No client was routed here: the stop is the service's at once.
    log.line("Received " + signalName(ready.event.signal) +
             " before the service was ready: nothing was registered; passing it on");
    return exitStatusOf(stopUnregistered(ready.event.signal));
  }
  const auto registered =
      deliver(registration, source,
              {.wait = run.wait, .stopCame = [&] { return pendingStop(stops).has_value(); }, .wakeFd = wake.fd()}, log,
              run.warnings);
  if (!registered && registered.error().stopped()) {
    const int signal = takeStop(stops).value_or(SIGTERM);
    log.line("Received " + signalName(signal) + " before the registration was answered");
    if (registered.error().reachedAgent) sequence.deregisterOnce();
    log.line("Passing " + signalName(signal) + " on to the service");
    return exitStatusOf(stopUnregistered(signal));
  }
  if (!registered) {
    // A service that cannot be found does not run.
    log.error(registered.error().text);
    log.line("Sending " + signalName(stops.front()) + " to the service: it could not be registered");
    (void)stopUnregistered(stops.front());
    return log.failed(registered.error().text);
  }
  log.line("Successfully registered");
  return std::nullopt;
}

}  // namespace

std::expected<std::string, ProgramFailure> programToRun(char** program) {
  const char* path = std::getenv("PATH");
  return resolveProgram(program[0], path == nullptr ? std::nullopt : std::optional<std::string_view>(path));
}

int supervise(Run& run, Secrets& secrets, const Log& log, char** program, const Descriptors& inherited,
              SignalWake& wake) {
  const auto resolved = programToRun(program);
  if (!resolved) {
    log.error(resolved.error().text);
    return resolved.error().status;
  }

  // The watch's requests and the stop's share it, and with it the
  // watch's kept connection. It lives to the end of the run: its
  // connections close before the transfers whose TLS state they use.
  auto connections = TransferSet::open();
  if (!connections) return log.failed(connections.error());

  auto registrationUrl = agentEndpoint(run.agent, registrationTarget(), secrets);
  if (!registrationUrl) return log.failed(registrationUrl.error());
  auto endpoints = stopEndpoints(run, secrets);
  if (!endpoints) return log.failed(endpoints.error());
  // What every request presents, the stop's as the registration's.
  ClientSource source(run.client, secrets);
  StopSequence sequence(run, source, log, std::move(*endpoints));
  run.stop.signals.unlisted = [&log](int signal) {
    log.warning(signalName(signal) +
                " is not in API_REGISTRY_STOP_SIGNALS: it was passed on to the service unchanged, "
                "and the registration stays until the service ends; if the image stops on " +
                signalName(signal) + ", add it to API_REGISTRY_STOP_SIGNALS");
  };
  const StopSignals& stops = run.stop.signals;

  // A stop before the registration: nothing was sent, nothing to undo.
  if (const auto signal = takeStop(stops)) {
    log.line("Received " + signalName(*signal) + " before the service started: nothing was registered");
    return 128 + *signal;
  }
  // Kept for the watch, which sends it again when the agent has lost it.
  const Request registration{.url = std::move(registrationUrl->url),
                             .body = std::move(run.document),
                             .target = std::move(registrationUrl->target)};
  // With API_REGISTRY_READY, the service starts first and is registered
  // once ready; without, it is registered before it starts.
  const bool readyFirst = run.ready.probe.has_value();
  if (!readyFirst) {
    const auto registered =
        deliver(registration, source,
                {.wait = run.wait, .stopCame = [&] { return pendingStop(stops).has_value(); }, .wakeFd = wake.fd()},
                log, run.warnings);
    if (!registered && registered.error().stopped()) {
      // A PUT that reached the agent may have landed: it is undone, and the
      // service never starts. One that never reached it needs nothing.
      const int signal = takeStop(stops).value_or(SIGTERM);
      log.line("Received " + signalName(signal) + " before the service started");
      if (registered.error().reachedAgent) sequence.deregisterOnce();
      return 128 + signal;
    }
    if (!registered) return log.failedTwice(registered.error().text);
    log.line("Successfully registered");
  }
  // From here on, each request takes the token file and the client
  // certificate as they are then.
  source.rotateFromNowOn([&log](std::string_view line) { log.warning(line); });
  // Signals that came before there was a service are nobody's to pass on;
  // a stop that came after the registration undoes it.
  dropEarlySignals(stops);
  if (const auto signal = takeStop(stops)) {
    log.line("Received " + signalName(*signal) + " before the service started" +
             (readyFirst ? ": nothing was registered" : ""));
    if (!readyFirst) sequence.deregisterOnce();
    return 128 + *signal;
  }
  // What the registration needed (the transfer, the trust store) is gone;
  // the idle supervisor keeps little.
#ifdef __GLIBC__
  (void)malloc_trim(0);
#endif

  // A service started from a terminal reads it, and a Ctrl-C is its own.
  const bool giveTerminal = inTerminalForeground();
  // A service that says it is ready gets the supervisor's own socket.
  std::optional<NotifySocket> notify;
  std::vector<std::string> environment;
  if (readyFirst && run.ready.probe->form == Probe::Form::kNotify) {
    auto opened = NotifySocket::open();
    if (!opened) return log.failed(opened.error());
    notify.emplace(std::move(*opened));
    environment.push_back("NOTIFY_SOCKET=" + notify->address());
  }
  const auto child = startChild(*resolved, program, inherited, giveTerminal, environment);
  if (!child) {
    // Undone at once, with the status that a shell gives for a program
    // that it cannot run.
    log.error(child.error().text);
    if (!readyFirst) sequence.deregisterOnce();
    return child.error().status;
  }
  log.line("Started " + inQuotes(*resolved, kShownProgramBytes) + " as pid " + std::to_string(*child));
  if (readyFirst) {
    const auto ended =
        registerOnceReady(run, log, *child, registration, sequence, notify ? &*notify : nullptr, source, wake);
    if (ended) {
      if (giveTerminal) takeTerminalBack(*child);
      return *ended;
    }
    // Nobody reads it from here on: a later message fails at once, rather
    // than fill it until a service that sends one waits.
    notify.reset();
  }
  // Units ordered after this one start once the service can be found.
  run.notify.ready("Registered " + inQuotes(run.service.id), log);

  // From here on, the loop takes every signal as it comes, and the stop
  // rides the watch's connection.
  wake.watchAll();
  sequence.rideConnectionsOf(**connections);
  const Event event = keepRegistered(run, secrets, log, *child, registration, source, wake.fd(), **connections);
  if (event.kind == Event::Kind::kOwnLimit) {
    // The supervisor's own fault, not the service's: no stop is passed on,
    // and it ends as the signal's default would once nothing is left
    // registered.
    log.error("The supervisor exceeded its own " + std::string(event.signal == SIGXCPU ? "CPU time" : "file size") +
              " limit (" + signalName(event.signal) + "): deregistering, then ending by it");
    sequence.deregisterOnce();
    endByOwnSignal(event.signal);
  }
  if (event.kind == Event::Kind::kChildEnded) {
    if (giveTerminal) takeTerminalBack(*child);
    log.line("The service " + endText(event.waitStatus), endLevel(event.waitStatus, Signals()));
    run.notify.stopping("The service " + endText(event.waitStatus) + ": deregistering", log);
    endOfService(run, secrets, log, event.waitStatus, sequence, source, wake.fd(), connections->get());
    return exitStatusOf(event.waitStatus);
  }
  sequence.charge(run.stopTimeSpent);
  run.notify.stopping("Received " + signalName(event.signal) + ": deregistering before the service stops", log);
  const int status = stopRegistryThenService(*child, event.signal, run.stop, sequence, log);
  if (giveTerminal) takeTerminalBack(*child);
  return status;
}
