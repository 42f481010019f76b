// SPDX-License-Identifier: Apache-2.0
// Supervisor mode: register, run the service as a child, and at its stop
// deregister first, drain, and only then pass the stop on, so that no
// client is routed to a service that is going away.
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

#include "commands/commands.h"
#include "commands/delivery.h"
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

/// The stop once `signal` has come: the registry's part in its order, then
/// `signal` passed on to the service, each step logged. Returns the
/// service's exit status.
int stopRegistryThenService(pid_t child, int signal, const StopSettings& settings, StopSequence& sequence,
                            const Log& log) {
  log.line("Received " + signalName(signal) + ": " +
           (settings.maintenance ? "entering maintenance mode" : "deregistering") + " before the service stops");

  std::optional<int> ended;  // the service's wait status, once it has ended
  sequence.run([&](std::chrono::milliseconds drain) {
    // Signals are passed on meanwhile; a second stop signal, or the
    // service's end, cuts the drain short.
    log.line("Draining for " + pauseText(drain));
    const Event event = nextEvent(child, Clock::now() + drain, settings.signals);
    if (event.kind == Event::Kind::kChildEnded) {
      ended = event.waitStatus;
      log.line("The drain was cut short by the service's end");
    } else if (event.kind == Event::Kind::kStop) {
      log.line("The drain was cut short by " + signalName(event.signal));
    }
  });

  Signals passedOn;
  if (!ended) {
    log.line("Passing " + signalName(signal) + " on to the service");
    signalChild(child, signal);
    passedOn.set(static_cast<size_t>(signal));
    bool killed = false;
    const auto killAt = settings.grace ? std::optional(Clock::now() + *settings.grace) : std::nullopt;
    while (!ended) {
      const Event event = nextEvent(child, killed ? std::nullopt : killAt, settings.signals);
      if (event.kind == Event::Kind::kChildEnded) {
        ended = event.waitStatus;
      } else if (event.kind == Event::Kind::kStop) {
        signalChild(child, event.signal);
        passedOn.set(static_cast<size_t>(event.signal));
      } else {
        log.warning("The service did not stop within API_REGISTRY_STOP_GRACE: sending SIGKILL");
        (void)kill(child, SIGKILL);
        killed = true;
        passedOn.set(SIGKILL);
      }
    }
  }
  log.line("The service " + endText(*ended), endLevel(*ended, passedOn));
  return exitStatusOf(*ended);
}

}  // namespace

std::expected<std::string, ProgramFailure> programToRun(char** program) {
  const char* path = std::getenv("PATH");
  return resolveProgram(program[0], path == nullptr ? std::nullopt : std::optional<std::string_view>(path));
}

int supervise(Run& run, Secrets& secrets, const Log& log, char** program, const Descriptors& inherited) {
  const auto resolved = programToRun(program);
  if (!resolved) {
    log.error(resolved.error().text);
    return resolved.error().status;
  }

  auto registrationUrl = agentEndpoint(run.agent, registrationTarget(), secrets);
  if (!registrationUrl) return log.failed(registrationUrl.error());
  auto endpoints = stopEndpoints(run, secrets);
  if (!endpoints) return log.failed(endpoints.error());
  StopSequence sequence(run, secrets, log, std::move(*endpoints));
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
  {
    const auto registered =
        deliver(registration, run, secrets,
                {.wait = run.wait, .stopRequested = [&] { return pendingStop(stops).has_value(); }}, log, run.warnings);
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
  // From here on, each request takes the token file as it is then.
  const std::function<void()> refresh = [&] {
    if (const auto failing = refreshToken(run, secrets)) log.warning(*failing);
  };
  sequence.refreshBefore(refresh);
  // Signals that came before there was a service are nobody's to pass on;
  // a stop that came after the registration undoes it.
  dropEarlySignals(stops);
  if (const auto signal = takeStop(stops)) {
    log.line("Received " + signalName(*signal) + " before the service started");
    sequence.deregisterOnce();
    return 128 + *signal;
  }
  // What the registration needed (the transfer, the trust store) is gone;
  // the idle supervisor keeps little.
#ifdef __GLIBC__
  (void)malloc_trim(0);
#endif

  // A service started from a terminal reads it, and a Ctrl-C is its own.
  const bool giveTerminal = inTerminalForeground();
  const auto child = startChild(*resolved, program, inherited, giveTerminal);
  if (!child) {
    // Undone at once, with the status that a shell gives for a program
    // that it cannot run.
    log.error(child.error().text);
    sequence.deregisterOnce();
    return child.error().status;
  }
  log.line("Started " + inQuotes(*resolved, kShownProgramBytes) + " as pid " + std::to_string(*child));
  // Units ordered after this one start once the service can be found.
  run.notify.ready("Registered " + inQuotes(run.service.id), log);

  const Event event = keepRegistered(run, secrets, log, *child, registration, refresh);
  if (event.kind == Event::Kind::kChildEnded) {
    if (giveTerminal) takeTerminalBack(*child);
    log.line("The service " + endText(event.waitStatus), endLevel(event.waitStatus, Signals()));
    run.notify.stopping("The service " + endText(event.waitStatus) + ": deregistering", log);
    failChecks(run, secrets, log, event.waitStatus, refresh);
    sequence.deregisterOnce();
    return exitStatusOf(event.waitStatus);
  }
  run.notify.stopping("Received " + signalName(event.signal) + ": deregistering before the service stops", log);
  const int status = stopRegistryThenService(*child, event.signal, run.stop, sequence, log);
  if (giveTerminal) takeTerminalBack(*child);
  return status;
}
