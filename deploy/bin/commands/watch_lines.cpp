// SPDX-License-Identifier: Apache-2.0
#include "commands/watch_lines.h"

#include "base/duration.h"
#include "base/one_line.h"

// Turns what the watch finds into log sentences, each telling the cause and what happens next. The
// service id is quoted once, at construction, and reused by the sentences that name the service;
// the static ones depend on their arguments alone. The watch logs some of these strings itself,
// while say() picks the sentence and severity for a line of the look policy.
WatchLines::WatchLines(std::string_view id) : quoted_(inQuotes(id)) {}

std::string WatchLines::gone() const {
  return "Service " + quoted_ + " is no longer registered with the agent: registering again";
}

std::string WatchLines::checkGone() const {
  return "Service " + quoted_ + " is no longer registered with the agent (its check is unknown): registering again";
}

// The 3 and the 10 minutes are fixed text; the watch's budget decides when this is logged, so a
// change there must be repeated here.
std::string WatchLines::reaper() const {
  return "Service " + quoted_ +
         " was registered again 3 times within 10 minutes while the agent answered throughout: an operator removes "
         "it, or a check that stays critical past its DeregisterCriticalServiceAfter makes the agent remove it each "
         "time";
}

std::string WatchLines::lostContact(std::string_view failure, std::string_view pause) {
  return "Lost contact with the agent: " + std::string(failure) + "; watching again in " + std::string(pause);
}

// The token hint needs both a kRefusal reply and status 401 or 403: a refusal with 403 gets it,
// one with 500 shows only the failure's own text.
std::string WatchLines::refused(const SendFailure& failure, std::string_view pause) {
  const bool token = failure.reply == Reply::kRefusal && (failure.httpStatus == 401 || failure.httpStatus == 403);
  return failure.text +
         (token ? ": the token may lack read access to the service, or may have been revoked" : std::string()) +
         "; the service runs on, and the watch looks again in " + std::string(pause);
}

std::string WatchLines::answeredAgain(bool refused) {
  return refused ? "The agent answers the watch again" : "The agent answers again";
}

std::string WatchLines::cannotHold(std::string_view every) const {
  return "The agent's answer to the watch of " + quoted_ +
         " has no X-Consul-ContentHash: it cannot hold a look, and the watch looks every " + std::string(every) +
         " without blocking";
}

// Only `wait` is filled in; the 1s and 30s are literals that must match the policy's spacing.
std::string WatchLines::floor(std::string_view wait) const {
  return "The agent answers the watch of " + quoted_ + " at once with nothing changed, though asked to wait " +
         std::string(wait) + ": the looks are spaced from now on, 1s doubling to 30s";
}

std::string WatchLines::drift(std::string_view fields) const {
  return "Service " + quoted_ + " as the agent shows it differs from this registration in " + std::string(fields) +
         ": another writer may have replaced it; it is not sent again";
}

// `failure` is dereferenced for lost contact and both refusals, so it must not be null there; the
// other lines ignore it, and an answered look passes null.
void WatchLines::say(const Log& log, LookPolicy::Line line, const SendFailure* failure, std::string_view pause,
                     std::string_view wait) const {
  using Line = LookPolicy::Line;
  switch (line) {
    case Line::kNone:
      break;
    case Line::kLostContact:
      log.warning(lostContact(failure->text, pause));
      break;
    case Line::kRefused:
      log.error(refused(*failure, pause));
      break;
    case Line::kStillRefused:
      log.warning(refused(*failure, pause));
      break;
    // One call serves both: kAnswersWatch makes the flag true and so names the watch,
    // kAnswersAgain does not.
    case Line::kAnswersAgain:
    case Line::kAnswersWatch:
      log.warning(answeredAgain(line == Line::kAnswersWatch));
      break;
    case Line::kFloor:
      log.warning(floor(wait));
      break;
    case Line::kCannotHold:
      // The interval comes from the policy's constant, not from `pause`.
      log.error(cannotHold(pauseText(LookPolicy::kUnblockedEvery)));
      break;
  }
}
