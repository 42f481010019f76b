// SPDX-License-Identifier: Apache-2.0
// A TTL check lapses unless it is passed in time: the passes keep their
// ticks whatever a look or a slow pass takes.
#include "commands/heartbeat.h"

#include <algorithm>
#include <string>

#include "agent/answers.h"
#include "agent/transfer.h"
#include "base/one_line.h"
#include "base/process_guard.h"

Heartbeat::Heartbeat(Run& run, Secrets& secrets, const Log& log, pid_t child, std::vector<Endpoint> passes,
                     double phase, Clock::time_point start)
    : run_(run), log_(log), passes_(std::move(passes)), schedule_(heartbeatInterval(run), start, phase) {
  if (run.health) health_.emplace(run, secrets, log, child, passes_);
}

Heartbeat::Round Heartbeat::passIfDue(const Context& context) {
  Round round;
  if (!schedule_.due(context.loop.now())) return round;
  // Bounded as a stop's request and by the tick, and not tried again: the
  // next pass is. A slow pass must not let a short TTL lapse.
  const std::chrono::milliseconds bound = std::min(run_.stop.timeout, heartbeatInterval(run_));
  // With a health probe, the service is asked first: pass, warn or fail.
  const std::vector<Endpoint>* sent = &passes_;
  if (health_) {
    const auto verdict = health_->tick(bound, context.signalFd);
    if (!verdict) {
      round.ended = verdict.error();
      return round;
    }
    sent = *verdict;
  }
  std::optional<std::string> failure;
  // The set's transfer kept for the passes, whose connection the stop may
  // ride.
  std::unique_ptr<Transfer>& kept = context.set.kept(TransferSet::Use::kPass);
  for (const Endpoint& pass : *sent) {
    const auto passed = context.send(Request{.url = pass.url, .target = pass.target}, context.client,
                                     {.until = context.loop.now() + bound,
                                      .within = bound,
                                      .budget = run_.stop.timeout,
                                      .stopCame = context.stopCame,
                                      .wakeFd = context.signalFd,
                                      .kept = &kept,
                                      .shared = &context.set});
    if (context.stopCame && context.stopCame()) {
      round.stopped = true;
      return round;
    }
    if (passed) continue;
    // The agent knows no such check: it has lost the registration.
    if (passed.error().unknownCheck) {
      round.lost = true;
      round.lostOnNewConnection = kept && kept->newConnection();
      break;
    }
    if (passed.error().reply == Reply::kRefused || passed.error().reply == Reply::kTimedOut) round.contactLost = true;
    if (!failure) failure = passed.error().text;
  }
  schedule_.passed(context.loop.now());
  // Without a kept connection, each pass made and closed one.
  returnFreePages();
  if (round.lost) return round;
  const std::string registered = "Registered " + inQuotes(run_.service.id);
  if (failure && !failing_) log_.warning("The heartbeat failed: " + *failure);
  if (failure && !failing_) run_.notify.status("Registered, but the heartbeat fails", log_);
  if (!failure && failing_) log_.line("The heartbeat passes again");
  if (!failure && failing_) run_.notify.status(registered, log_);
  failing_ = failure.has_value();
  return round;
}

std::expected<std::vector<Endpoint>, std::string> heartbeatPasses(const Run& run, Secrets& secrets, pid_t child) {
  std::vector<Endpoint> passes;
  std::optional<std::string> failure;
  const std::string note = "The service runs as pid " + std::to_string(child);
  for (const auto& check : run.heartbeat) {
    auto pass = agentEndpoint(run.agent, checkTarget(run.service, "pass", check.id, note), secrets);
    if (!pass) failure = pass.error();
    if (pass) passes.push_back(std::move(*pass));
  }
  if (failure) return std::unexpected(*failure);
  return passes;
}
