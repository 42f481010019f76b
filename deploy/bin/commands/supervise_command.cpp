// SPDX-License-Identifier: Apache-2.0
// Supervisor mode: register, run the service as a child, and at its stop
// deregister first, drain, and only then pass the stop on, so that no
// client is routed to a service that is going away. With a readiness
// probe, the service starts first and is registered once it is ready, so
// that none is routed to one that cannot serve yet. The run is its phases
// in order, each ending the run with a status or handing on to the next.
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/transfer.h"
#include "base/process_guard.h"
#include "commands/commands.h"
#include "commands/delivery.h"
#include "commands/readiness.h"
#include "commands/service_end.h"
#include "commands/service_stop.h"
#include "commands/watch.h"
#include "process/supervision.h"

namespace {

/// A stop before the service started: there is nobody to pass it on to,
/// and what may have landed is undone (`undo`); `said` ends the line.
int stoppedBeforeStart(int signal, std::string_view said, bool undo, StopSequence& sequence, const Log& log) {
  log.line("Received " + signalName(signal) + " before the service started" + std::string(said));
  if (undo) sequence.deregisterOnce();
  return 128 + signal;
}

/// The registration, sent as API_REGISTRY_WAIT allows, on either road:
/// before the service starts, or once it is ready. The stop signals alone
/// cut it short: any other signal waits for the loop that passes it on.
std::expected<void, SendFailure> sendRegistration(const Request& registration, const Run& run, ClientSource& source,
                                                  const SignalWake& wake, const Log& log) {
  const StopSignals& stops = run.stop.signals;
  const auto registered =
      deliver(registration, source,
              {.wait = run.wait, .stopCame = [&] { return pendingStop(stops).has_value(); }, .wakeFd = wake.fd()}, log,
              run.warnings);
  if (!registered) return std::unexpected(registered.error());
  log.line("Successfully registered");
  return {};
}

/// The stop that cut the registration short, taken; a PUT that reached the
/// agent may have landed, and is undone. One that never reached it needs
/// nothing.
int takeStopOfRegistration(const SendFailure& failure, const StopSignals& stops, std::string_view said,
                           StopSequence& sequence, const Log& log) {
  const int signal = takeStop(stops).value_or(SIGTERM);
  log.line("Received " + signalName(signal) + std::string(said));
  if (failure.reachedAgent) sequence.deregisterOnce();
  return signal;
}

/// With API_REGISTRY_READY: the started service is registered once it is
/// ready. Returns the exit status where the run ends here: the service
/// ended, or was stopped, before it could be found; nothing stays registered.
std::optional<int> registerOnceReady(Run& run, const Log& log, pid_t child, const Request& registration,
                                     StopSequence& sequence, NotifySocket* notify, ClientSource& source,
                                     SignalWake& wake) {
  const StopSignals& stops = run.stop.signals;
  // The probes' waits pass every other signal on meanwhile; the
  // registration's see the stop signals alone.
  wake.watchAll();
  const Readiness ready = waitUntilReady(run, log, child, notify, wake.fd());
  wake.watchStops(stops);
  if (ready.kind == Readiness::Kind::kTimedOut) {
    log.line("Sending " + signalName(stops.front()) + " to the service");
    (void)stopUnregistered(child, stops.front(), run.stop, log);
    return 1;
  }
  if (ready.kind == Readiness::Kind::kInterrupted && ready.event.kind == Event::Kind::kChildEnded) {
    log.line("The service " + endText(ready.event.waitStatus) + " before it was ready: nothing was registered",
             endLevel(ready.event.waitStatus, PassedOn()));
    return exitStatusOf(ready.event.waitStatus);
  }
  if (ready.kind == Readiness::Kind::kInterrupted) {
    // No client was routed here: the stop is the service's at once.
    log.line("Received " + signalName(ready.event.signal) +
             " before the service was ready: nothing was registered; passing it on");
    return exitStatusOf(stopUnregistered(child, ready.event.signal, run.stop, log));
  }
  const auto registered = sendRegistration(registration, run, source, wake, log);
  if (!registered && registered.error().stopped()) {
    const int signal =
        takeStopOfRegistration(registered.error(), stops, " before the registration was answered", sequence, log);
    log.line("Passing " + signalName(signal) + " on to the service");
    return exitStatusOf(stopUnregistered(child, signal, run.stop, log));
  }
  if (!registered) {
    // A service that cannot be found does not run.
    log.error(registered.error().text);
    log.line("Sending " + signalName(stops.front()) + " to the service: it could not be registered");
    (void)stopUnregistered(child, stops.front(), run.stop, log);
    return log.failRun(registered.error().text);
  }
  return std::nullopt;
}

/// The service started, a terminal's foreground handed on where it has
/// one, and a notify socket of the supervisor's own where the service says
/// that it is ready. The failure is the exit status, its line logged.
struct Started {
  pid_t child;
  bool gaveTerminal;
  std::optional<NotifySocket> notify;
};
std::expected<Started, int> startService(const Run& run, const std::string& resolved, char** program,
                                         const Descriptors& inherited, const Log& log) {
  // A service started from a terminal reads it, and a Ctrl-C is its own.
  Started started{.child = 0, .gaveTerminal = inTerminalForeground(), .notify = std::nullopt};
  std::vector<std::string> environment;
  if (run.ready.probe && run.ready.probe->form == Probe::Form::kNotify) {
    auto opened = NotifySocket::open();
    if (!opened) return std::unexpected(log.failRun(opened.error()));
    started.notify.emplace(std::move(*opened));
    environment.push_back("NOTIFY_SOCKET=" + started.notify->address());
  }
  const auto child = startChild(resolved, program, inherited, started.gaveTerminal, environment);
  if (!child) {
    log.error(child.error().text);
    return std::unexpected(child.error().exitStatus);
  }
  log.line("Started " + inQuotes(resolved, kShownProgramBytes) + " as pid " + std::to_string(*child));
  started.child = *child;
  return started;
}

/// The end of a registered service's run: the supervisor's own limit, the
/// service's own end, or a stop.
int endRegistered(const Event& event, Run& run, Secrets& secrets, const Log& log, pid_t child, bool gaveTerminal,
                  StopSequence& sequence, ClientSource& source, const SignalWake& wake, TransferSet* connections) {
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
    if (gaveTerminal) takeTerminalBack(child);
    log.line("The service " + endText(event.waitStatus), endLevel(event.waitStatus, PassedOn()));
    run.notify.stopping("The service " + endText(event.waitStatus) + ": deregistering", log);
    endOfService(run, secrets, log, event.waitStatus, sequence, source, wake.fd(), connections);
    return exitStatusOf(event.waitStatus);
  }
  sequence.charge(run.stopTimeSpent);
  run.notify.stopping("Received " + signalName(event.signal) + ": deregistering before the service stops", log);
  const int status = stopRegistryThenService(child, event.signal, run.stop, sequence, log, wake.fd());
  if (gaveTerminal) takeTerminalBack(child);
  return status;
}

}  // namespace

std::expected<std::string, ProgramFailure> programToRun(char** program) {
  const char* path = std::getenv("PATH");
  return resolveProgram(program[0], path == nullptr ? std::nullopt : std::optional<std::string_view>(path));
}

int supervise(Run& run, Secrets& secrets, const Log& log, char** program, const Descriptors& inherited,
              SignalWake& wake) {
  // Preparation: the program and every endpoint, before anything is sent.
  const auto resolved = programToRun(program);
  if (!resolved) {
    log.error(resolved.error().text);
    return resolved.error().exitStatus;
  }

  // The run's one loop from here on, and the set of transfers on it: the
  // watch's requests and the stop's share it, and with it the watch's kept
  // connection. Without the watch or the heartbeat nothing is kept, and the
  // stop's requests go on their own.
  EventLoop loop;
  std::unique_ptr<TransferSet> connections;
  if (run.watch.on || !run.heartbeat.empty()) {
    auto opened = TransferSet::open(&loop);
    if (!opened) return log.failRun(opened.error());
    connections = std::move(*opened);
  }

  auto registrationUrl = agentEndpoint(run.agent, registrationTarget(), secrets);
  if (!registrationUrl) return log.failRun(registrationUrl.error());
  auto endpoints = stopEndpoints(run, secrets);
  if (!endpoints) return log.failRun(endpoints.error());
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
  constexpr std::string_view kNothingRegistered = ": nothing was registered";
  if (const auto signal = takeStop(stops)) return stoppedBeforeStart(*signal, kNothingRegistered, false, sequence, log);

  // The registration first, unless the service must be ready for it
  // (API_REGISTRY_READY); kept for the watch, which sends it again when the
  // agent has lost it.
  const Request registration{.url = std::move(registrationUrl->url),
                             .body = std::move(run.document),
                             .target = std::move(registrationUrl->target)};
  const bool readyFirst = run.ready.probe.has_value();
  if (!readyFirst) {
    const auto registered = sendRegistration(registration, run, source, wake, log);
    if (!registered && registered.error().stopped())
      return 128 + takeStopOfRegistration(registered.error(), stops, " before the service started", sequence, log);
    if (!registered) return log.failRunTwice(registered.error().text);
  }
  // From here on, each request takes the token file and the client
  // certificate as they are then.
  source.rotateFromNowOn([&log](std::string_view line) { log.warning(line); });
  // Signals that came before there was a service are nobody's to pass on;
  // a stop that came after the registration undoes it.
  dropEarlySignals(stops);
  if (const auto signal = takeStop(stops))
    return stoppedBeforeStart(*signal, readyFirst ? kNothingRegistered : "", !readyFirst, sequence, log);
  // What the registration needed (the transfer, the trust store) is gone;
  // the idle supervisor keeps little.
  returnFreePages();

  // The service's start; one that cannot run is undone at once, with the
  // status that a shell gives for a program that it cannot run.
  auto started = startService(run, *resolved, program, inherited, log);
  if (!started) {
    if (!readyFirst) sequence.deregisterOnce();
    return started.error();
  }
  const pid_t child = started->child;
  if (readyFirst) {
    const auto ended = registerOnceReady(run, log, child, registration, sequence,
                                         started->notify ? &*started->notify : nullptr, source, wake);
    if (ended) {
      if (started->gaveTerminal) takeTerminalBack(child);
      return *ended;
    }
    // Nobody reads it from here on: a later message fails at once, rather
    // than fill it until a service that sends one waits.
    started->notify.reset();
  }
  // Units ordered after this one start once the service can be found.
  run.notify.ready("Registered " + inQuotes(run.service.id), log);

  // The registration kept while the service runs; the loop takes every
  // signal as it comes, until the event that ends the run, and the stop
  // rides the watch's connection.
  wake.watchAll();
  if (connections) sequence.rideConnectionsOf(*connections);
  const Event event = keepRegistered(run, secrets, log, child, registration, source, wake.fd(), connections.get());
  return endRegistered(event, run, secrets, log, child, started->gaveTerminal, sequence, source, wake,
                       connections.get());
}
