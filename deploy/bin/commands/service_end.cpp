// SPDX-License-Identifier: Apache-2.0
#include "commands/service_end.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>

#include "agent/endpoint.h"
#include "agent/transfer.h"
#include "commands/stop_plan.h"
#include "process/supervision.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/// Sets each of the heartbeat's checks to failing within `share` of
/// `bound` together; returns early at a stop signal, which it takes.
void failChecks(Run& run, Secrets& secrets, const Log& log, int waitStatus, ClientSource& source, milliseconds share,
                milliseconds bound, int signalFd, TransferSet* connections) {
  const std::string note = "The service " + endText(waitStatus);
  // A failure names the budget that its share came from.
  const bool byDeadline = run.stop.deadline && bound < run.stop.timeout;
  const auto stopCame = [&] {
    // The service is gone: any other signal is nobody's, and must not keep
    // the wake readable.
    dropEarlySignals(run.stop.signals);
    return pendingStop(run.stop.signals).has_value();
  };
  const auto until = Clock::now() + share;
  for (size_t i = 0; i < run.heartbeat.size(); ++i) {
    if (stopCame()) {
      log.line("Received " + signalName(takeStop(run.stop.signals).value_or(SIGTERM)) +
               ": deregistering at once, without failing the checks left");
      return;
    }
    const auto fail = agentEndpoint(run.agent, checkTarget(run.service, "fail", run.heartbeat[i].id, note), secrets);
    if (!fail) {
      log.warning("The check " + inQuotes(run.heartbeat[i].id) + " is not set to failing: " + fail.error());
      continue;
    }
    const auto client = source.client();
    if (!client) {
      log.warning("The heartbeat's checks are not set to failing: " + client.error());
      return;
    }
    // Each as much of what is left as each of the checks after it.
    const auto left = std::max(std::chrono::duration_cast<milliseconds>(until - Clock::now()), milliseconds(0));
    const auto within = left / static_cast<long>(run.heartbeat.size() - i);
    const auto failed =
        sendRequest(Request{.url = fail->url, .target = fail->target}, *client,
                    {.until = Clock::now() + within,
                     .within = within,
                     .budget = byDeadline ? *run.stop.deadline : run.stop.timeout,
                     .stopCame = stopCame,
                     .wakeFd = signalFd,
                     .kept = connections != nullptr ? &connections->kept(TransferSet::Use::kStop) : nullptr,
                     .budgetSetting = byDeadline ? StopPlan::kSetting : std::string_view(),
                     .shared = connections});
    if (!failed && !failed.error().stopped()) log.error(failed.error().text);
  }
}

}  // namespace

void endOfService(Run& run, Secrets& secrets, const Log& log, int waitStatus, StopSequence& sequence,
                  ClientSource& source, int signalFd, TransferSet* connections) {
  if (run.heartbeat.empty()) return sequence.deregisterOnce();
  const auto start = Clock::now();
  const milliseconds bound = serviceEndBound(run.stop);
  failChecks(run, secrets, log, waitStatus, source, bound / 2, bound, signalFd, connections);
  sequence.deregisterOnce(std::chrono::duration_cast<milliseconds>(Clock::now() - start));
}
