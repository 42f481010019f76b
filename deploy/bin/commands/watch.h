// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>

#include "agent/agent_request.h"
#include "base/event_loop.h"
#include "base/log.h"
#include "preparation/run.h"
#include "process/supervision.h"

/// Keeps the registration true while the service runs (API_REGISTRY_WATCH):
/// looks at it with the agent's hash-based blocking query, one request held
/// for API_REGISTRY_WATCH_WAIT at a time on one kept connection, and sends
/// `registration` again, rate-limited, when the agent has lost it. It waits
/// for the agent and for signals in one poll, with no wake-up of its own,
/// and every signal is handled as nextEvent handles it. `refresh` runs
/// before each request. Returns the event that ends the service's run, a
/// stop signal or the service's end, at once when it comes: the request
/// under way is abandoned, so that nothing is registered again while the
/// stop removes it.
///
/// With API_REGISTRY_HEARTBEAT, it also passes the template's TTL checks
/// every third of the shortest TTL, each pass bounded by the stop's
/// timeout and not tried again; a check that the agent does not know means
/// that it lost the registration, which is sent again.
///
/// What the watch meets outside itself: how a request goes, the clock and
/// the wait of its loop, and the chance that spreads its pauses (0 to 1).
/// Each empty: the run's own (sendRequest, the steady clock, poll(2), a
/// random draw); a test's script in their place.
struct WatchPeers {
  std::function<std::expected<Response, SendFailure>(const Request&, const Client&, const SendBounds&)> send{};
  std::function<EventLoop::TimePoint()> now{};
  EventLoop::Wait wait{};
  std::function<double()> chance{};
};

/// `signalFd`: the supervisor's signal descriptor, watching every signal,
/// which its waits poll.
[[nodiscard]] Event keepRegistered(Run& run, Secrets& secrets, const Log& log, pid_t child, const Request& registration,
                                   const std::function<void()>& refresh, int signalFd, const WatchPeers& peers = {});
