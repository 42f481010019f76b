// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

/// What a failure means for the next attempt.
enum class FailureKind {
  kFinal,      ///< a fault that the next attempt would meet again
  kTransient,  ///< the agent not there or not ready yet: trying again later can help
  kStopped,    ///< abandoned for a stop of the run
};
[[nodiscard]] constexpr FailureKind transientIf(bool transient) {
  return transient ? FailureKind::kTransient : FailureKind::kFinal;
}

/// What came back from the agent, for a caller that acts on how a request
/// failed rather than on whether to try it again at once.
enum class Reply {
  kNone,      ///< nothing of the kinds below: a fault of the request's own (its TLS, a name)
  kRefused,   ///< the connection refused, reset or closed before an answer: nothing listens there yet
  kTimedOut,  ///< no answer within a bound: an agent that is away or overloaded
  kRefusal,   ///< a final answer that is not a success: its status is carried
  kUnusable,  ///< an answer that came but cannot be used: a redirect not followed, a 2xx cut short, a head too large
};

/// Why a hop ended without an answer to act on.
struct HopFailure {
  std::string cause;
  FailureKind kind = FailureKind::kFinal;
  Reply reply = Reply::kNone;
  /// The agent most likely refused the connection for its per-address
  /// connection limit: a longer pause helps where a quick retry meets it again.
  bool atConnectionLimit = false;
  /// The request's own bound (a stop's share of its timeout) passed during
  /// the hop: that bound cut it short, not the agent's silence alone.
  bool cutByBound = false;
  [[nodiscard]] bool transient() const { return kind == FailureKind::kTransient; }
  [[nodiscard]] bool stopped() const { return kind == FailureKind::kStopped; }
};

/// Whether the run has been asked to stop: a request under way, and any
/// pause, are abandoned. Empty: never.
using StopCheck = std::function<bool()>;

/// Why a request was not delivered: the failure text `Put "URL": cause`,
/// whether the agent may just not be ready yet, and the pause it asked for.
/// Callers decide on the kinds carried here, never on the text.
struct SendFailure {
  std::string text;
  std::string cause{};  ///< what `text` says after `Put "URL": `
  FailureKind kind = FailureKind::kFinal;
  std::optional<std::chrono::seconds> retryAfter{};
  /// The agent was reached (its TLS handshake done, or an answer came), so
  /// that the request may have landed; false: it cannot have.
  bool reachedAgent = false;
  long httpStatus = 0;  ///< of a refusal: the agent's final status; 0: no answer
  Reply reply = Reply::kNone;
  /// Of a refusal: the agent's word that it knows no such check, decided on
  /// its answer as it came, before the line masks or cuts it.
  bool unknownCheck = false;
  bool atConnectionLimit = false;  ///< see HopFailure
  bool cutByBound = false;         ///< see HopFailure
  [[nodiscard]] bool transient() const { return kind == FailureKind::kTransient; }
  [[nodiscard]] bool stopped() const { return kind == FailureKind::kStopped; }
};
