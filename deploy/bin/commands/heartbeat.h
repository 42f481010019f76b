// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_request.h"
#include "agent/endpoint.h"
#include "base/event_loop.h"
#include "base/log.h"
#include "commands/health_ticks.h"
#include "preparation/run.h"
#include "process/supervision.h"
#include "registration/heartbeat_schedule.h"

/// The heartbeat (API_REGISTRY_HEARTBEAT): the template's TTL checks passed
/// at each tick of its schedule, each pass bounded by the stop's timeout
/// and the tick, and not tried again; with API_REGISTRY_HEALTH, the
/// service's probe first. One line at each change between failing and
/// passing.
class Heartbeat {
 public:
  using Clock = std::chrono::steady_clock;

  /// `passes`: one per check; `phase`: where in the interval the second
  /// tick falls (0 to 1).
  Heartbeat(Run& run, Secrets& secrets, const Log& log, pid_t child, std::vector<Endpoint> passes, double phase,
            Clock::time_point start);
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  /// What a round of passes came to.
  struct Round {
    /// The run ended meanwhile (a stop, the service's end): from the health
    /// probe; an end that the stop check saw is the caller's own.
    std::optional<Event> ended{};
    bool stopped = false;      ///< the stop check said so: the round was abandoned
    bool lost = false;         ///< the agent knows no such check: it lost the registration
    bool contactLost = false;  ///< a pass was refused or timed out
    /// The pass that found the check unknown came on a new connection: the
    /// agent dropped the kept one, as a restart does.
    bool lostOnNewConnection = false;
  };
  /// How a pass goes: sendRequest, or a test's script.
  using Send = std::function<std::expected<Response, SendFailure>(const Request&, const Client&, const SendBounds&)>;
  /// What a round uses of its caller: the client, the set that its
  /// requests join (and whose transfer kept for the passes they use), the
  /// stop check, the signal descriptor, how a pass goes and the clock.
  struct Context {
    const Client& client;
    TransferSet& set;
    const StopCheck& stopCame;
    int signalFd;
    const Send& send;
    const EventLoop& loop;
  };
  /// One round of passes, if one is due.
  [[nodiscard]] Round passIfDue(const Context& context);

  [[nodiscard]] Clock::time_point dueAt() const { return schedule_.dueAt(); }
  /// The checks of a registration made again start critical: passed at once.
  void passNow(Clock::time_point now) { schedule_.passNow(now); }

 private:
  Run& run_;
  const Log& log_;
  std::vector<Endpoint> passes_;
  std::optional<HealthTicks> health_;  ///< with API_REGISTRY_HEALTH: what each tick sends
  HeartbeatSchedule schedule_;
  bool failing_ = false;
};

/// The pass of each of the run's TTL checks, its note naming the service's
/// pid; the failure is the line of the last one that does not compose.
[[nodiscard]] std::expected<std::vector<Endpoint>, std::string> heartbeatPasses(const Run& run, Secrets& secrets,
                                                                                pid_t child);
