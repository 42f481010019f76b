// SPDX-License-Identifier: Apache-2.0
// The stop's steps against a scripted agent: which requests go, in which
// order and with which share of the stop's timeout, what is said, and when
// the drain is waited, shortened or skipped. Quick and exact: no network.
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "captured_lines.h"
#include "commands/delivery.h"
#include "secrets_of.h"

using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

/// What the script answers each request, in order.
struct Scripted {
  long status = 200;      ///< of a response
  std::string failure{};  ///< not empty: the request is not delivered, for this
};

/// What a request was, as the agent saw it.
struct Sent {
  std::string url;
  milliseconds within;
  milliseconds wait;
  bool operator==(const Sent&) const = default;
};

struct Case {
  const char* name;
  bool maintenance;
  milliseconds drain;
  std::optional<milliseconds> deadline;
  std::vector<Scripted> replies;
  std::vector<Sent> sent;
  std::vector<milliseconds> drained;  ///< what the drain was given
  std::vector<std::string> lines;
};

constexpr const char* kDeregister = "https://registry:8501/v1/agent/service/deregister/web-1";
constexpr const char* kMaintenance = "https://registry:8501/v1/agent/service/maintenance/web-1?enable=true";

}  // namespace

TEST(StopSequence, SendsItsStepsInOrderWithinTheirSharesAndSaysEach) {
  const Case cases[] = {
      {"deregistration alone",
       false,
       0ms,
       std::nullopt,
       {{200}},
       {{kDeregister, 5000ms, 5000ms}},
       {},
       {"Successfully deregistered"}},
      {"maintenance, drain, deregistration",
       true,
       3000ms,
       std::nullopt,
       {{200}, {200}},
       // Maintenance mode has half at most; the deregistration what is left.
       {{kMaintenance, 2500ms, 2500ms}, {kDeregister, 5000ms, 5000ms}},
       {3000ms},
       {"Service \"web-1\" is in maintenance mode", "Successfully deregistered"}},
      {"the agent knows no such service: no drain",
       true,
       3000ms,
       std::nullopt,
       {{404}, {404}},
       {{kMaintenance, 2500ms, 2500ms}, {kDeregister, 5000ms, 5000ms}},
       {},
       {"Service \"web-1\" was not registered"}},
      {"maintenance failed under a deadline: the drain skipped",
       true,
       3000ms,
       10s,
       {{0, "Put: refused"}, {200}},
       // 7 s before the signal (the grace's 3 s kept): half of them, at most
       // half of the timeout.
       {{kMaintenance, 2500ms, 2500ms}, {kDeregister, 5000ms, 5000ms}},
       {},
       {"Put: refused", "Skipping the drain of 3s: maintenance mode failed, and clients are still routed here",
        "Successfully deregistered"}},
      {"the deregistration failed: said, and kept",
       false,
       0ms,
       std::nullopt,
       {{0, "Put: no answer"}},
       {{kDeregister, 5000ms, 5000ms}},
       {},
       {"Put: no answer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::Run run;
    run.service.id = "web-1";
    run.stop.maintenance = c.maintenance;
    run.stop.drain = c.drain;
    run.stop.deadline = c.deadline;
    const Secrets secrets = secretsOf({});
    const Log log(secrets);
    StopEndpoints endpoints{.deregistration = {.url = kDeregister, .target = {}}, .maintenance = std::nullopt};
    if (c.maintenance) endpoints.maintenance = Endpoint{.url = kMaintenance, .target = {}};
    Secrets rotated = secretsOf({});
    ClientSource source(run.client, rotated);
    StopSequence sequence(run, source, log, std::move(endpoints));
    std::deque<Scripted> replies(c.replies.begin(), c.replies.end());
    std::vector<Sent> sent;
    sequence.sendThrough([&](const Request& request, const Attempts& attempts) -> std::expected<Response, SendFailure> {
      sent.push_back({request.url, attempts.within.value_or(0ms), attempts.wait});
      const Scripted reply = replies.empty() ? Scripted{} : replies.front();
      if (!replies.empty()) replies.pop_front();
      if (!reply.failure.empty()) return std::unexpected(SendFailure{.text = reply.failure});
      return Response{.httpStatus = reply.status, .unknownService = reply.status == 404};
    });
    std::vector<milliseconds> drained;
    CapturedLines captured;
    sequence.run([&](milliseconds drain, std::string_view) { drained.push_back(drain); },
                 StopPlan(run.stop, StopPlan::Clock::now()));
    EXPECT_EQ(captured.lines(), c.lines);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(drained, c.drained);
    EXPECT_EQ(sequence.failure().has_value(), c.lines.back().starts_with("Put:"));
  }
}

TEST(StopSequence, ItsRequestsTakeWhatComesMeanwhileAndAreNeverAbandonedForIt) {
  ::Run run;
  run.service.id = "web-1";
  run.stop.maintenance = true;
  const Secrets secrets = secretsOf({});
  const Log log(secrets);
  Secrets rotated = secretsOf({});
  ClientSource source(run.client, rotated);
  StopSequence sequence(run, source, log,
                        {.deregistration = {.url = kDeregister, .target = {}},
                         .maintenance = Endpoint{.url = kMaintenance, .target = {}}});
  int taken = 0;
  sequence.seeMeanwhile([&] { ++taken; }, 7);
  std::vector<int> wakeFds;
  sequence.sendThrough([&](const Request&, const Attempts& attempts) -> std::expected<Response, SendFailure> {
    wakeFds.push_back(attempts.wakeFd);
    // Asked as a transfer asks it when the descriptor is readable.
    EXPECT_TRUE(attempts.stopCame);
    if (attempts.stopCame) {
      EXPECT_FALSE(attempts.stopCame());
    }
    return Response{.httpStatus = 200};
  });
  CapturedLines captured;
  sequence.run([](milliseconds, std::string_view) {});
  EXPECT_EQ(captured.lines(),
            (std::vector<std::string>{"Service \"web-1\" is in maintenance mode", "Successfully deregistered"}));
  EXPECT_EQ(wakeFds, (std::vector<int>{7, 7}));
  EXPECT_EQ(taken, 2);
}
