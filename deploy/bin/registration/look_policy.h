// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "agent/failure.h"
#include "base/backoff.h"

/// When the watch looks next, and what a change of its state asks to be
/// said, from what each look got; a value that takes the clock's readings,
/// so that hours of a watch can be driven in microseconds.
///
/// - A refused or reset connection (the agent restarts) is tried again each
///   second; a time-out or a busy answer (429, 5xx) backs off from 1 s to
///   30 s, or waits what Retry-After asks, up to 5 min.
/// - A refusal or an answer that cannot be used backs off from 30 s to
///   5 min, said once and again every 10 min while it lasts.
/// - Looks answered well before their wait with nothing changed (or a 2xx
///   cut short) are counted: past three in a row, they are spaced by 1 s
///   doubling to 30 s.
/// - An agent without the hash is looked at every 5 min without blocking.
class LookPolicy {
 public:
  using Clock = std::chrono::steady_clock;

  /// What a step asks the watch to say.
  enum class Line {
    kNone,
    kLostContact,   ///< contact lost (said once)
    kRefused,       ///< refused, or answered with what cannot be used
    kStillRefused,  ///< the same, after 10 min of it
    kAnswersAgain,  ///< a look answered after lost contact
    kAnswersWatch,  ///< a look answered after a refusal
    kFloor,         ///< looks from now on spaced
    kCannotHold,    ///< no hash: looks every 5 min
  };
  struct Step {
    Clock::time_point nextLook;
    std::chrono::milliseconds pause{0};  ///< of a failure, as its line names it
    Line line = Line::kNone;
    Line before = Line::kNone;  ///< of an answer, said before what it asks for
  };

  explicit LookPolicy(std::chrono::milliseconds wait) : wait_(wait) {}

  /// A look sent at `sent` with the hash `asked` (empty: not to be held)
  /// answered at `now` with `hash` (a 2xx, or the agent's 404). Ask
  /// contactLost() first: an answer ends lost contact. `gone`: the agent's
  /// 404, which carries no hash.
  Step answered(Clock::time_point sent, Clock::time_point now, const std::string& asked, const std::string& hash,
                double jitter, bool gone = false);
  /// A look or a registration that failed at `now`.
  Step failed(const SendFailure& failure, Clock::time_point now, double jitter);
  /// A pass found no agent: contact is lost for what comes next too.
  void lostContact() { contactLost_ = true; }
  /// Whether contact was lost since the last answer: a 404 then means that
  /// the agent restarted without its data.
  [[nodiscard]] bool contactLost() const { return contactLost_; }
  /// A registration was sent again: what was lost is mended.
  void registered() { contactLost_ = false; }

  static constexpr std::chrono::minutes kUnblockedEvery{5};
  static constexpr std::chrono::minutes kRefusalRepeat{10};
  static constexpr std::chrono::minutes kLongestRetryAfter{5};
  static constexpr int kQuickLooks = 3;

 private:
  enum class Trouble { kNone, kLostContact, kRefused };
  std::chrono::milliseconds wait_;
  Backoff contact_{kContactSteps};
  Backoff refusal_{kRefusalSteps};
  Backoff floor_{kContactSteps};
  int quickLooks_ = 0;
  bool contactLost_ = false;
  bool blocking_ = true;
  Trouble trouble_ = Trouble::kNone;
  Clock::time_point refusalSaidAt_;
};

/// The look at `url`: held where a hash is given (the agent answers once
/// what it holds differs from `hash`, or `wait` has passed), else answered
/// at once.
[[nodiscard]] std::string lookUrl(std::string url, const std::string& hash, std::chrono::milliseconds wait);
/// How long a look may take: a held one its wait, plus the sixteenth that
/// the agent adds to it, plus the exchange's slack; else an exchange's bound.
[[nodiscard]] std::chrono::milliseconds lookBound(bool held, std::chrono::milliseconds wait);
