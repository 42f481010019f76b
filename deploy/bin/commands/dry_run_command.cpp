// SPDX-License-Identifier: Apache-2.0
// --dry-run: every step of a run that needs no agent, then what would be
// sent, on standard output, instead of sending it.
#include <chrono>
#include <optional>
#include <vector>

#include "agent/url.h"
#include "base/bounds.h"
#include "base/process_guard.h"
#include "base/secrets.h"
#include "commands/commands.h"
#include "commands/delivery.h"
#include "commands/stop_plan.h"
#include "process/supervision.h"

int dryRun(Command command, Run& run, Secrets& secrets, const Log& log, char** program) {
  const bool registration = command != Command::kDeregister;
  const bool stops = command != Command::kRegister;
  // The supervisor's own check of its program comes first, as in a real start.
  std::optional<std::string> resolved;
  if (command == Command::kSupervise) {
    auto toRun = programToRun(program);
    if (!toRun) {
      log.error(toRun.error().text);
      return toRun.error().exitStatus;
    }
    resolved = std::move(*toRun);
  }
  // The requests in the order that a run sends them: at a stop, the
  // maintenance request first when it is on.
  std::optional<Endpoint> registrationEndpoint;
  std::vector<Endpoint> stopRequests;
  if (registration) {
    auto url = agentEndpoint(run.agent, registrationTarget(), secrets);
    if (!url) return log.failRun(url.error());
    registrationEndpoint = std::move(*url);
  }
  if (stops) {
    auto endpoints = stopEndpoints(run, secrets);
    if (!endpoints) return log.failRun(endpoints.error());
    if (endpoints->maintenance) stopRequests.push_back(std::move(*endpoints->maintenance));
    stopRequests.push_back(std::move(endpoints->deregistration));
  }
  // The files that a real run reads before its first attempt, with the
  // same lines where one cannot be used.
  if (const auto files = loadClientFiles(run.client); !files) {
    const std::string& first = registrationEndpoint ? registrationEndpoint->url : stopRequests.front().url;
    return log.failRunTwice(sendFailureText(first, files.error()));
  }
  // What the agent would refuse at once, before anything is shown.
  if (registration)
    if (const auto problem = registrationProblem(run.document.view(), secrets))
      return log.failRun(run.templatePath + ": " + secrets.excerpt(*problem, kTemplateFaultBytes));

  // With a readiness probe the service starts first: the lines in that order.
  const bool readyFirst = run.ready.probe.has_value();
  if (resolved && readyFirst) {
    log.line("Would start " + inQuotes(*resolved, kShownProgramBytes));
    log.line("Would wait for the service to be ready: " + run.ready.probe->text() + ", then register it");
  }
  if (registrationEndpoint) {
    // The warnings that a real run gives before it sends, in the same words.
    for (const std::string& warning : run.warnings) log.warning(warning);
    if (const auto written = writeOutput(run.document.view()); !written) return log.failRun(written.error());
    log.line("Would PUT " + std::to_string(run.document.size()) + " bytes to " +
             quotedEndpoint(registrationEndpoint->url, run.agent.addr));
  }
  if (resolved && !readyFirst) log.line("Would start " + inQuotes(*resolved, kShownProgramBytes));
  if (!run.heartbeat.empty()) {
    std::string checks;
    for (const auto& check : run.heartbeat)
      checks += (checks.empty() ? "" : ", ") + inQuotes(check.id, kTemplateFaultBytes);
    log.line("Would pass " + std::string(run.heartbeat.size() == 1 ? "the check " : "the checks ") + checks +
             " every " + durationText(heartbeatInterval(run)) +
             (run.health ? ", asking " + run.health->text() + " first" : ""));
  }
  for (const Endpoint& request : stopRequests) {
    // Standard output is no place for a password either: masked by its
    // place, as every line masks it. The supervisor's shows the document alone.
    if (!registration) {
      const bool redact = !settingPassword(run.agent.addr).empty();
      if (const auto written = writeOutput((redact ? redactUrl(request.url) : request.url) + "\n"); !written)
        return log.failRun(written.error());
    }
    log.line("Would PUT 0 bytes to " + quotedEndpoint(request.url, run.agent.addr) +
             (registration ? " at the stop" : ""));
  }
  // The stop's plan, counted from its signal.
  if (const StopPlan plan(run.stop, StopPlan::Clock::time_point{}); plan.planned())
    log.line("Would give the service its stop signal within " +
             pauseText(std::chrono::duration_cast<std::chrono::milliseconds>(plan.signalBy().time_since_epoch())) +
             " of a stop and kill what is left of it at " +
             pauseText(std::chrono::duration_cast<std::chrono::milliseconds>(plan.killAt().time_since_epoch())) +
             ", inside API_REGISTRY_STOP_DEADLINE, " + pauseText(plan.deadline()));
  return 0;
}
