// SPDX-License-Identifier: Apache-2.0
// A TTL check that the heartbeat passes says that a pid exists; with a
// health probe it says that the service answers.
#include "commands/health_ticks.h"

#include <algorithm>

#include "probe/probe_attempt.h"

std::expected<const std::vector<Endpoint>*, Event> HealthTicks::tick(std::chrono::milliseconds bound, int signalFd) {
  const ProbeWake wake{.child = child_, .stops = &run_.stop.signals, .signalFd = signalFd};
  const Probe& probe = *run_.health;
  const ProbeResult result = attemptProbe(probe, std::min(bound, probe.bound()), wake);
  if (result.kind == ProbeResult::Kind::kInterrupted) return std::unexpected(result.event);
  const Health::Verdict verdict =
      health_.next(result.kind == ProbeResult::Kind::kFailed ? std::optional(result.failure) : std::nullopt);
  if (verdict.line) {
    if (verdict.state == Health::State::kPassing) log_.line(*verdict.line);
    if (verdict.state == Health::State::kWarning) log_.warning(*verdict.line);
    if (verdict.state == Health::State::kCritical) log_.error(*verdict.line);
  }
  if (verdict.state == Health::State::kPassing) return &passes_;
  if (verdict.line) {
    // A new state: its requests, each with the note that it keeps.
    sent_.clear();
    const char* state = verdict.state == Health::State::kWarning ? "warn" : "fail";
    for (const auto& check : run_.heartbeat) {
      auto endpoint = agentEndpoint(run_.agent, checkTarget(run_.service, state, check.id, verdict.note), secrets_);
      if (!endpoint) {
        log_.error(endpoint.error());
        continue;
      }
      sent_.push_back(std::move(*endpoint));
    }
  }
  return &sent_;
}
