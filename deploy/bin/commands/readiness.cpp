// SPDX-License-Identifier: Apache-2.0
// Readiness: a service that needs time to warm up is registered, and so
// routed to, only once it can take traffic.
#include "commands/readiness.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "base/duration.h"
#include "base/one_line.h"
#include "probe/probe_attempt.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/// How often a wait that goes on says why.
constexpr milliseconds kReportEvery{30'000};

}  // namespace

Readiness waitUntilReady(const Run& run, const Log& log, pid_t child, NotifySocket* notify, int signalFd) {
  const Probe& probe = *run.ready.probe;
  log.line("Waiting for the service to be ready: " + probe.text());
  const ProbeWake wake{.child = child, .stops = &run.stop.signals, .signalFd = signalFd};
  const auto start = Clock::now();
  const bool bounded = run.ready.timeout.has_value();
  const auto giveUpAt = bounded ? start + *run.ready.timeout : Clock::time_point::max();
  auto reportAt = start + kReportEvery;
  std::string lastFailure = probe.form == Probe::Form::kNotify ? "no READY=1 from the service yet" : "";

  for (;;) {
    const auto attemptAt = Clock::now();
    if (probe.form == Probe::Form::kNotify) {
      const NotifySocket::Said said = notify->take(child);
      for (const std::string& status : said.statuses) log.line("The service says: " + inQuotes(status, 400));
      if (said.ready) break;
    } else {
      // An attempt never outlasts the time-out.
      milliseconds bound = probe.bound();
      if (bounded) bound = std::min(bound, std::chrono::ceil<milliseconds>(giveUpAt - attemptAt));
      const ProbeResult result = attemptProbe(probe, std::max(bound, milliseconds(1)), wake);
      if (result.kind == ProbeResult::Kind::kInterrupted)
        return {.kind = Readiness::Kind::kInterrupted, .event = result.event};
      if (result.kind == ProbeResult::Kind::kPassed) break;
      lastFailure = result.failure;
    }
    const auto now = Clock::now();
    if (bounded && now >= giveUpAt) {
      log.error("The service was not ready within API_REGISTRY_READY_TIMEOUT, " + pauseText(*run.ready.timeout) + ": " +
                lastFailure + "; stopping it");
      return {.kind = Readiness::Kind::kTimedOut, .event = {}};
    }
    if (now >= reportAt) {
      log.line("The service is not ready yet after " +
               pauseText(std::chrono::duration_cast<milliseconds>(now - start)) + ": " + lastFailure);
      reportAt = now + kReportEvery;
    }
    // Until the next attempt; a notify wait wakes for the socket instead.
    auto next = probe.form == Probe::Form::kNotify ? reportAt : attemptAt + run.ready.interval;
    next = std::min(next, giveUpAt);
    Event event;
    const Waited waited = waitForDescriptor(notify != nullptr ? notify->fd() : -1, POLLIN, next, wake, event);
    if (waited == Waited::kInterrupted) return {.kind = Readiness::Kind::kInterrupted, .event = event};
  }
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  // Tenths of a second: the wait's own pace is no finer.
  log.line("The service is ready after " + pauseText(took < milliseconds(1000) ? took : took / 100 * 100) +
           ": registering");
  return {.kind = Readiness::Kind::kReady, .event = {}};
}
