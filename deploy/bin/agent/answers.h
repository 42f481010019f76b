// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

// What the agent's answers mean: a redirect to follow, a busy agent, its
// word that it knows no such service.

/// How a redirect answer is followed.
enum class RedirectMethod {
  kNone,  ///< not a redirect that is followed
  kGet,   ///< 301, 302, 303: go on with a GET without a body
  kSame,  ///< 307, 308: repeat the request with the same document
};
[[nodiscard]] RedirectMethod redirectMethod(long status);

/// Whether a 404 is the agent's own word that it knows no service `id`: its
/// deregistration endpoint's text, "Unknown service ID "web-1"..." (older
/// agents: "Unknown service {"web-1" ...}"), or its maintenance endpoint's,
/// "No service registered with ID "web-1"", which name the ID as Go quotes
/// it, or its service endpoint's, "unknown service ID: web-1". `whole`: the body was read to its end, not cut.
[[nodiscard]] bool agentKnowsNoSuchService(std::string_view body, bool whole, std::string_view id);

/// Whether a refusal is the agent's for too many connections from the
/// client's address: 429 with its text, "Your IP is issuing too many
/// concurrent connections, please rate limit your calls".
[[nodiscard]] bool agentAtConnectionLimit(long status, std::string_view bodyStart);

/// The pause before the next look once the agent refuses connections for its
/// per-client limit: 5 s to 30 s, spread by `jitter` (0 to 1), long enough
/// for other clients to let theirs go, and apart for each supervisor.
[[nodiscard]] std::chrono::milliseconds connectionLimitPause(double jitter);

/// The refusal failure: tried again for the agent's "retry later" statuses,
/// after the pause that 429 and 503 may ask for in `retryAfter`.
[[nodiscard]] bool agentBusy(long status);
[[nodiscard]] std::optional<std::chrono::seconds> retryAfterSeconds(long status, std::string_view retryAfter);

/// Whether a check's pass was refused because the agent knows no such
/// check: its "Unknown check ID" (an older agent: a 500 saying that the
/// check "does not have associated TTL"), from the start of its answer.
[[nodiscard]] bool agentKnowsNoSuchCheck(long status, std::string_view body);
