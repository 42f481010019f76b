// SPDX-License-Identifier: Apache-2.0
#include "registration/look_policy.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Line = LookPolicy::Line;

namespace {

SendFailure failure(Reply reply, long status = 0, std::optional<std::chrono::seconds> retryAfter = std::nullopt) {
  return SendFailure{.text = "x", .retryAfter = retryAfter, .httpStatus = status, .reply = reply};
}

SendFailure atLimit() {
  SendFailure cut = failure(Reply::kRefused);
  cut.atConnectionLimit = true;
  return cut;
}

}  // namespace

TEST(LookPolicy, PausesAndLinesByWhatCameBack) {
  struct Case {
    const char* name;
    SendFailure failure;
    std::vector<std::chrono::milliseconds> pauses;  // of five in a row, at the middle of their spread
    Line first;
  };
  const Case cases[] = {
      // A restarting agent: each second, with no growth.
      {"refused", failure(Reply::kRefused), {1s, 1s, 1s, 1s, 1s}, Line::kLostContact},
      {"timed out", failure(Reply::kTimedOut), {1s, 2s, 4s, 8s, 16s}, Line::kLostContact},
      {"503", failure(Reply::kRefusal, 503), {1s, 2s, 4s, 8s, 16s}, Line::kLostContact},
      {"429 asks 20s", failure(Reply::kRefusal, 429, 20s), {20s, 20s, 20s, 20s, 20s}, Line::kLostContact},
      {"503 asks a day", failure(Reply::kRefusal, 503, 86400s), {5min, 5min, 5min, 5min, 5min}, Line::kLostContact},
      {"403", failure(Reply::kRefusal, 403), {30s, 60s, 120s, 240s, 300s}, Line::kRefused},
      {"302", failure(Reply::kUnusable, 302), {30s, 60s, 120s, 240s, 300s}, Line::kRefused},
      {"a TLS fault", failure(Reply::kNone), {1s, 2s, 4s, 8s, 16s}, Line::kLostContact},
      // Past the agent's per-client limit: 5 s to 30 s, here the middle.
      {"at the agent's limit", atLimit(), {17500ms, 17500ms, 17500ms, 17500ms, 17500ms}, Line::kLostContact},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LookPolicy policy(300s);
    auto now = Clock::time_point{} + 1h;
    std::vector<std::chrono::milliseconds> pauses;
    std::vector<Line> lines;
    for (size_t i = 0; i < c.pauses.size(); ++i) {
      const auto step = policy.failed(c.failure, now, 0.5);
      EXPECT_EQ(step.nextLook, now + step.pause);
      pauses.push_back(step.pause);
      lines.push_back(step.line);
      now = step.nextLook;
    }
    EXPECT_EQ(pauses, c.pauses);
    // Said once, at the start.
    EXPECT_EQ(lines, std::vector<Line>({c.first, Line::kNone, Line::kNone, Line::kNone, Line::kNone}));
    // An answer: said so, and contact counts as lost only after no answer.
    EXPECT_EQ(policy.contactLost(), c.first == Line::kLostContact);
    const auto step = policy.answered(now, now + 1ms, "", "h1", 0.5);
    EXPECT_EQ(step.before, c.first == Line::kLostContact ? Line::kAnswersAgain : Line::kAnswersWatch);
    EXPECT_FALSE(policy.contactLost());
    EXPECT_EQ(policy.failed(c.failure, now, 0.5).pause, c.pauses[0]);  // from the start again
  }
}

TEST(LookPolicy, ARefusalThatLastsIsSaidEveryTenMinutes) {
  LookPolicy policy(300s);
  auto now = Clock::time_point{} + 1h;
  std::vector<std::pair<long long, Line>> said;
  const auto start = now;
  while (now - start < 31min) {
    const auto step = policy.failed(failure(Reply::kRefusal, 401), now, 0.5);
    if (step.line != Line::kNone)
      said.emplace_back(std::chrono::duration_cast<std::chrono::minutes>(now - start).count(), step.line);
    now = step.nextLook;
  }
  // 0, 0.5, 1.5, 3.5, 7.5, 12.5, 17.5 ... min: the first line, then one a ten minutes.
  EXPECT_EQ(said, (std::vector<std::pair<long long, Line>>{
                      {0, Line::kRefused}, {12, Line::kStillRefused}, {22, Line::kStillRefused}}));
}

TEST(LookPolicy, QuickLooksAreSpacedAfterThreeAndAHeldOneEndsIt) {
  LookPolicy policy(300s);
  auto now = Clock::time_point{} + 1h;
  const auto look = [&](std::chrono::milliseconds took, const char* asked, const char* hash) {
    const auto step = policy.answered(now, now + took, asked, hash, 0.5);
    now = now + took;
    return step;
  };
  // Not held (no hash asked): not counted.
  EXPECT_EQ(look(1ms, "", "h").nextLook, now);
  EXPECT_EQ(look(1ms, "h", "h").nextLook, now);
  EXPECT_EQ(look(1ms, "h", "h").nextLook, now);
  auto step = look(1ms, "h", "h");
  EXPECT_EQ(step.line, Line::kFloor);
  EXPECT_EQ(step.nextLook, now + 1s);
  step = look(1ms, "h", "h");
  EXPECT_EQ(step.line, Line::kNone);
  EXPECT_EQ(step.nextLook, now + 2s);
  // A change answered at once is no fault of the agent's; a held look neither.
  EXPECT_EQ(look(1ms, "h", "h2").nextLook, now);
  EXPECT_EQ(look(1ms, "h2", "h2").nextLook, now);
  EXPECT_EQ(look(200s, "h2", "h2").nextLook, now);
  // A 2xx cut short counts too.
  (void)look(1ms, "h2", "h2");
  (void)look(1ms, "h2", "h2");
  (void)policy.failed(failure(Reply::kUnusable, 200), now, 0.5);
  EXPECT_EQ(look(1ms, "h2", "h2").line, Line::kFloor);
  // The agent's 404 carries no hash, and is no agent that cannot hold a look.
  step = policy.answered(now, now, "h2", "", 0.5, true);
  EXPECT_EQ(std::make_pair(step.line, step.nextLook), std::make_pair(Line::kNone, now));
  // No hash: once said, looked at every 5 min.
  step = look(1ms, "h2", "");
  EXPECT_EQ(std::make_pair(step.line, step.nextLook - now), std::make_pair(Line::kCannotHold, Clock::duration(5min)));
  step = look(1ms, "", "");
  EXPECT_EQ(step.line, Line::kNone);
}

TEST(LookPolicy, AnAgentThatRefusesHasAnswered) {
  // Contact lost, then a refusal: the agent is back, and a 404 after it is
  // a removal for the budget, not a restart.
  LookPolicy policy(300s);
  const auto now = Clock::time_point{} + 1h;
  (void)policy.failed(failure(Reply::kRefused), now, 0.5);
  EXPECT_TRUE(policy.contactLost());
  (void)policy.failed(failure(Reply::kRefusal, 403), now + 1s, 0.5);
  EXPECT_FALSE(policy.contactLost());
  // A pass that found no agent loses contact too, until the registration is sent.
  policy.lostContact();
  EXPECT_TRUE(policy.contactLost());
  policy.registered();
  EXPECT_FALSE(policy.contactLost());
}
