// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>

#include "agent/agent_request.h"
#include "agent/client_source.h"
#include "agent/transfer_set.h"
#include "base/log.h"
#include "preparation/run.h"
#include "process/supervision.h"

/// What the watch meets outside itself beside its set's loop (whose clock
/// and wait a test may give): how a request goes, and the chance that
/// spreads its pauses (0 to 1). Each empty: the run's own (sendRequest, a
/// random draw); a test's script in their place.
struct WatchPeers {
  std::function<std::expected<Response, SendFailure>(const Request&, const Client&, const SendBounds&)> send{};
  std::function<double()> chance{};
};

/// Keeps the registration true while the service runs (API_REGISTRY_WATCH):
/// looks at it with the agent's hash-based blocking query, one request held
/// for API_REGISTRY_WATCH_WAIT at a time on one kept connection, and sends
/// `registration` again, rate-limited, when the agent has lost it. It waits
/// for the agent and for signals in one poll, with no wake-up of its own,
/// and every signal is handled as nextEvent handles it. Each request asks
/// `source` for what it presents. Returns the event that ends the
/// service's run, a stop signal or the service's end, at once when it
/// comes: the request
/// under way is abandoned, so that nothing is registered again while the
/// stop removes it.
///
/// With API_REGISTRY_HEARTBEAT, it also passes the template's TTL checks
/// every third of the shortest TTL, each pass bounded by the stop's
/// timeout and not tried again; a check that the agent does not know means
/// that it lost the registration, which is sent again. Over HTTP/1.1 the
/// passes then watch alone and no look is held beside them, so that a
/// supervisor keeps one connection; a look confirms what a pass finds.
///
/// `signalFd`: the supervisor's signal descriptor, watching every signal,
/// which its waits poll. `connections`: the supervisor's set, on the run's
/// loop, in which the watch's requests run and keep their connections for
/// the stop; none: nothing is kept (no watch, no heartbeat).
[[nodiscard]] Event keepRegistered(Run& run, Secrets& secrets, const Log& log, pid_t child, const Request& registration,
                                   ClientSource& source, int signalFd, TransferSet* connections,
                                   const WatchPeers& peers = {});
