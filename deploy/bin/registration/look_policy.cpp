// SPDX-License-Identifier: Apache-2.0
#include "registration/look_policy.h"

#include <algorithm>

#include "agent/answers.h"
#include "agent/url.h"
#include "base/bounds.h"
#include "base/duration.h"

using std::chrono::milliseconds;

LookPolicy::Step LookPolicy::answered(Clock::time_point sent, Clock::time_point now, const std::string& asked,
                                      const std::string& hash, double jitter, bool gone) {
  Step step{.nextLook = now};
  if (trouble_ != Trouble::kNone)
    step.before = trouble_ == Trouble::kRefused ? Line::kAnswersWatch : Line::kAnswersAgain;
  trouble_ = Trouble::kNone;
  contactLost_ = false;
  contact_.reset();
  refusal_.reset();
  if (gone) return step;  // registered again, and looked at at once
  // An agent too old to hold the look answers each at once: looked at
  // seldom, without blocking.
  if (hash.empty()) {
    if (blocking_) step.line = Line::kCannotHold;
    blocking_ = false;
    step.nextLook = now + kUnblockedEvery;
    return step;
  }
  blocking_ = true;
  // Answered well before its wait with nothing changed: an agent, or a
  // front, that ignores the wait.
  const bool quick = !asked.empty() && hash == asked && now - sent < wait_ / 2;
  quickLooks_ = quick ? quickLooks_ + 1 : 0;
  if (!quick) floor_.reset();
  if (quickLooks_ >= kQuickLooks) {
    if (!floor_.started()) step.line = Line::kFloor;
    step.nextLook = now + floor_.next(jitter);
  }
  return step;
}

LookPolicy::Step LookPolicy::failed(const SendFailure& failure, Clock::time_point now, double jitter) {
  Step step;
  const bool busy = failure.reply == Reply::kRefusal &&
                    (failure.httpStatus == 429 || (failure.httpStatus >= 500 && failure.httpStatus < 600));
  if (failure.reply == Reply::kUnusable || (failure.reply == Reply::kRefusal && !busy)) {
    // An answer, but none to act on: looking again soon would only repeat it.
    if (failure.reply == Reply::kUnusable && failure.httpStatus >= 200 && failure.httpStatus < 300) ++quickLooks_;
    step.pause = refusal_.next(jitter);
    if (trouble_ != Trouble::kRefused) {
      step.line = Line::kRefused;
      refusalSaidAt_ = now;
    } else if (now - refusalSaidAt_ >= kRefusalRepeat) {
      step.line = Line::kStillRefused;
      refusalSaidAt_ = now;
    }
    trouble_ = Trouble::kRefused;
    contactLost_ = false;  // it answered
  } else {
    // A refused or reset connection costs nothing to try again each second;
    // a time-out or a busy answer backs off, or waits what the agent asks.
    step.pause = failure.reply == Reply::kRefused ? milliseconds(1000) : contact_.next(jitter);
    if (failure.retryAfter)
      step.pause = std::max<milliseconds>(step.pause, std::min<milliseconds>(*failure.retryAfter, kLongestRetryAfter));
    if (trouble_ != Trouble::kLostContact) step.line = Line::kLostContact;
    trouble_ = Trouble::kLostContact;
    contactLost_ = true;
  }
  // Past the agent's per-client connection limit a quick retry meets it
  // again: 5 s to 30 s at least, apart for each supervisor, so that other
  // clients can let theirs go.
  if (failure.atConnectionLimit) step.pause = std::max(step.pause, connectionLimitPause(jitter));
  step.nextLook = now + step.pause;
  return step;
}

std::string lookUrl(std::string url, const std::string& hash, milliseconds wait) {
  if (hash.empty()) return url;
  url.append(url.find('?') == std::string::npos ? "?" : "&").append("hash=").append(queryValue(hash));
  return url.append("&wait=").append(agentWaitText(wait));
}

milliseconds lookBound(bool held, milliseconds wait) {
  return held ? wait + wait / 16 + std::chrono::seconds(30) : milliseconds(kExchangeTimeout);
}
