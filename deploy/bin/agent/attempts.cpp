// SPDX-License-Identifier: Apache-2.0
#include "agent/attempts.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "agent/causes.h"
#include "agent/tls.h"
#include "base/backoff.h"
#include "base/event_loop.h"

using std::chrono::milliseconds;

namespace {

using Clock = std::chrono::steady_clock;

// Under a bound for everything (a stop's), the least time that makes an
// attempt worth announcing: less would be cut before the agent could answer.
constexpr milliseconds kShortestAttempt{250};
}  // namespace

std::optional<milliseconds> nextPause(const AttemptOutcome& outcome, milliseconds wait, double jitter) {
  if (!outcome.transient || outcome.elapsed >= wait) return std::nullopt;
  milliseconds pause;
  if (outcome.retryAfter) {
    // The agent's word is a floor, and so is the first pause: an agent that
    // says 0 must not turn the wait into a storm of attempts.
    const milliseconds asked = *outcome.retryAfter;
    pause = std::max(asked, Backoff::spread(std::max(asked, kAttemptSteps.first), jitter));
  } else {
    pause = Backoff::after(kAttemptSteps, outcome.failedAttempts, jitter);
  }
  return std::min(pause, wait - outcome.elapsed);
}

std::expected<Response, SendFailure> sendWithin(const Request& request, const Client& client, const Attempts& attempts,
                                                const std::function<void(std::string_view)>& report) {
  const Clock::time_point start = Clock::now();
  const std::optional<Clock::time_point> until =
      attempts.within ? std::optional(start + *attempts.within) : std::nullopt;
  const milliseconds wait = attempts.within ? std::min(attempts.wait, *attempts.within) : attempts.wait;
  std::optional<std::minstd_rand> random;  // seeded only when a pause may follow
  bool reachedAgent = false;               // by any attempt
  std::string causeBefore;                 // of the attempt before this one
  // The line says the cause again, in its own words, once.
  const auto sayInstead = [&](SendFailure& failure, std::string cause) {
    failure.text = sendFailureText(request, cause);
    failure.cause = std::move(cause);
  };
  for (int attempt = 1;; ++attempt) {
    auto response = sendRequest(request, client,
                                {.until = until,
                                 .within = attempts.within,
                                 .budget = attempts.budget,
                                 .stopCame = attempts.stopCame,
                                 .wakeFd = attempts.wakeFd,
                                 .kept = attempts.kept,
                                 .budgetSetting = attempts.budgetSetting,
                                 .shared = attempts.shared});
    if (response) return *response;
    reachedAgent = reachedAgent || response.error().reachedAgent;
    response.error().reachedAgent = reachedAgent;
    // The bound that cut the last attempt short is not all that happened:
    // the attempt before it failed in its own way.
    if (attempts.within && response.error().cutByBound && !causeBefore.empty())
      sayInstead(response.error(), response.error().cause + "; the attempt before: " + causeBefore);
    causeBefore = response.error().cause;
    if (wait == milliseconds(0) || response.error().stopped()) return std::unexpected(std::move(response.error()));
    if (!random) random.emplace(std::random_device{}());
    const AttemptOutcome outcome{attempt, response.error().transient(), response.error().retryAfter,
                                 std::chrono::duration_cast<milliseconds>(Clock::now() - start)};
    const double jitter = static_cast<double>((*random)() - std::minstd_rand::min()) /
                          static_cast<double>(std::minstd_rand::max() - std::minstd_rand::min());
    const auto pause = nextPause(outcome, wait, jitter);
    if (!pause) return std::unexpected(std::move(response.error()));
    if (until && Clock::now() + *pause + kShortestAttempt > *until) {
      // The bound ran out between attempts: the line says so, and how the
      // last one failed.
      if (!causeBefore.empty())
        sayInstead(response.error(), "not delivered within " +
                                         stopBoundText(*attempts.within, attempts.budget, attempts.budgetSetting) +
                                         "; the last attempt: " + causeBefore);
      return std::unexpected(std::move(response.error()));
    }
    report(response.error().text + "; trying again in " + pauseText(*pause));
    // Rounds of a loop that the signal descriptor wakes, else short steps,
    // so that a stop abandons the pause at once.
    EventLoop loop;
    if (attempts.wakeFd >= 0) loop.watch(attempts.wakeFd, POLLIN, [](short) {});
    for (const auto resume = Clock::now() + *pause; Clock::now() < resume;) {
      if (attempts.stopCame && attempts.stopCame())
        return std::unexpected(SendFailure{.text = response.error().text,
                                           .cause = response.error().cause,
                                           .kind = FailureKind::kStopped,
                                           .reachedAgent = reachedAgent});
      loop.round(attempts.wakeFd >= 0 ? resume : std::min(resume, Clock::now() + milliseconds(100)));
    }
  }
}
