// SPDX-License-Identifier: Apache-2.0
// The watch against a scripted agent and a clock of the test's own: each
// look and registration as it goes, at the time it goes, and the lines it
// says, through minutes of the watch's time in milliseconds. The service is
// a real child, whose end (a SIGCHLD at the real signal descriptor) ends
// the run.
#include "commands/watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "blocked_signals.h"
#include "captured_lines.h"
#include "secrets_of.h"

using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

/// One answer of the scripted agent: how long it holds the request, then
/// its status and hash, or a failure of the kind given.
struct Answer {
  milliseconds held{0};
  long status = 200;
  std::string hash{};
  std::optional<Reply> failed{};
  bool unknownCheck = false;    ///< a refusal that says the agent knows no such check
  bool endsTheService = false;  ///< the service ends as the answer comes
};
/// The run's last answer: the service ends meanwhile, and the connection
/// is refused, so that the watch waits and sees the end.
const Answer kEnd{.status = 0, .failed = Reply::kRefused, .endsTheService = true};

/// What the agent saw, and when (from the watch's start).
struct Seen {
  milliseconds at;
  std::string request;  ///< "GET" or "GET hash=H" of a look, "PUT" of a registration, "PASS"
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << seen.at.count() << "ms " << seen.request;
}

class Watch : public ::testing::Test {
 protected:
  BlockedSignals blocked_;  // first made, last gone: around the service and the descriptor
  void SetUp() override {
    startService();
    signals_ = signalDescriptor();
    ASSERT_GE(signals_, 0);
    run_.agent = {"registry", "8501"};
    run_.service.id = "web-1";
    run_.watch.on = true;
  }
  void TearDown() override {
    (void)kill(service_, SIGKILL);
    (void)waitpid(service_, nullptr, 0);
    close(signals_);
  }

  /// Runs the watch against `script` until an answer ends the service.
  Event watch(std::vector<Answer> script) {
    std::deque<Answer> answers(script.begin(), script.end());
    const EventLoop::TimePoint start{std::chrono::hours(1)};
    EventLoop::TimePoint now = start;
    WatchPeers peers{
        .send = [&](const Request& request, const Client&, const SendBounds&) -> std::expected<Response, SendFailure> {
          std::string seen = request.get                                             ? "GET"
                             : request.url.find("/check/pass/") != std::string::npos ? "PASS"
                                                                                     : "PUT";
          if (const size_t at = request.url.find("hash="); at != std::string::npos)
            seen.append(" ").append(std::string_view(request.url).substr(at, request.url.find('&', at) - at));
          seen_.push_back({std::chrono::duration_cast<milliseconds>(now - start), seen});
          EXPECT_FALSE(answers.empty()) << "no answer scripted for " << seen;
          if (answers.empty()) return std::unexpected(SendFailure{.text = "unscripted"});
          const Answer answer = answers.front();
          answers.pop_front();
          now += answer.held;
          if (answer.endsTheService) endService();
          if (answer.failed)
            return std::unexpected(SendFailure{.text = sendFailureText(request, "scripted"),
                                               .kind = FailureKind::kTransient,
                                               .httpStatus = answer.status,
                                               .reply = *answer.failed,
                                               .unknownCheck = answer.unknownCheck});
          return Response{
              .httpStatus = answer.status, .unknownService = answer.status == 404, .contentHash = answer.hash};
        },
        .chance = [] { return 0.5; }};
    // The descriptors as they are now; then the clock moves to the round's
    // end instead of sleeping.
    EventLoop loop([&] { return now; },
                   [&](pollfd* fds, nfds_t count, int timeout) {
                     const int ready = ::poll(fds, count, 0);
                     if (ready == 0 && timeout > 0) now += milliseconds(timeout);
                     return ready;
                   });
    auto connections = TransferSet::open(&loop);
    EXPECT_TRUE(connections.has_value());
    if (!connections) return Event{};
    const Secrets secrets = secretsOf({});
    const Log log(secrets);
    const Request registration{.url = "https://registry:8501/v1/agent/service/register"};
    ClientSource source(run_.client, secretsMutable_);
    return keepRegistered(run_, secretsMutable_, log, service_, registration, source, signals_, connections->get(),
                          peers);
  }

  void startService() {
    service_ = fork();
    if (service_ == 0) {
      pause();
      _exit(0);
    }
    ASSERT_GT(service_, 0);
  }
  /// The service ends, and its SIGCHLD waits at the descriptor.
  void endService() {
    (void)kill(service_, SIGKILL);
    siginfo_t info{};
    (void)waitid(P_PID, static_cast<id_t>(service_), &info, WEXITED | WNOWAIT);
  }

  ::Run run_;
  Secrets secretsMutable_ = secretsOf({});
  std::vector<Seen> seen_;
  pid_t service_ = -1;
  int signals_ = -1;
};

struct Script {
  const char* name;
  bool watch;
  bool heartbeat;
  std::vector<Answer> answers;
  std::vector<Seen> seen;
  std::vector<std::string> lines;
};

}  // namespace

TEST_F(Watch, LooksPassesAndRegistersAgainAsTheAgentAnswers) {
  const Answer unknownCheck{.status = 404, .failed = Reply::kRefusal, .unknownCheck = true};
  const Script scripts[] = {
      {"a lost registration, found by a held look",
       true,
       false,
       {{.status = 200, .hash = "h1"},
        {.held = 10s, .status = 404},
        {.status = 200},
        {.status = 200, .hash = "h2"},
        kEnd},
       {{0ms, "GET"}, {0ms, "GET hash=h1"}, {10s, "PUT"}, {10s, "GET"}, {10s, "GET hash=h2"}},
       {"Service \"web-1\" is no longer registered with the agent: registering again", "Successfully registered",
        "Lost contact with the agent: Get \"https://registry:8501/v1/agent/service/web-1?hash=h2&wait=300s\": "
        "scripted; watching again in 1s"}},
      {"lost contact, looked at again a second later",
       true,
       false,
       {{.status = 200, .hash = "h1"},
        {.held = 5s, .failed = Reply::kRefused},
        {.status = 200, .hash = "h1"},
        {.held = 2s, .failed = Reply::kRefused},
        {.failed = Reply::kRefused},
        {.status = 200, .hash = "h1"},
        kEnd},
       // A refused connection is tried again every second, unheld; a
       // second refusal in a row says nothing more.
       {{0ms, "GET"},
        {0ms, "GET hash=h1"},
        {6s, "GET"},
        {6s, "GET hash=h1"},
        {9s, "GET"},
        {10s, "GET"},
        {10s, "GET hash=h1"}},
       {"Lost contact with the agent: Get \"https://registry:8501/v1/agent/service/web-1?hash=h1&wait=300s\": "
        "scripted; watching again in 1s",
        "The agent answers again",
        "Lost contact with the agent: Get \"https://registry:8501/v1/agent/service/web-1?hash=h1&wait=300s\": "
        "scripted; watching again in 1s",
        "The agent answers again",
        "Lost contact with the agent: Get \"https://registry:8501/v1/agent/service/web-1?hash=h1&wait=300s\": "
        "scripted; watching again in 1s"}},
      {"removed three times while contact held: the third waits for the budget, and names the reaper",
       true,
       false,
       {{.status = 200, .hash = "h1"},
        {.held = 1s, .status = 404},
        {.status = 200},
        {.status = 200, .hash = "h2"},
        {.held = 1s, .status = 404},
        {.status = 200},
        {.status = 200, .hash = "h3"},
        {.held = 1s, .status = 404},
        {.status = 200},
        {.status = 200, .hash = "h4"},
        kEnd},
       // Two at once; the third 30 s after the first.
       {{0ms, "GET"},
        {0ms, "GET hash=h1"},
        {1s, "PUT"},
        {1s, "GET"},
        {1s, "GET hash=h2"},
        {2s, "PUT"},
        {2s, "GET"},
        {2s, "GET hash=h3"},
        {32s, "PUT"},
        {32s, "GET"},
        {32s, "GET hash=h4"}},
       {"Service \"web-1\" is no longer registered with the agent: registering again", "Successfully registered",
        "Service \"web-1\" is no longer registered with the agent: registering again", "Successfully registered",
        "Service \"web-1\" is no longer registered with the agent: registering again",
        "Service \"web-1\" was registered again 3 times within 10 minutes while the agent answered throughout: an "
        "operator removes it, or a check that stays critical past its DeregisterCriticalServiceAfter makes the agent "
        "remove it each time",
        "Successfully registered",
        "Lost contact with the agent: Get \"https://registry:8501/v1/agent/service/web-1?hash=h4&wait=300s\": "
        "scripted; watching again in 1s"}},
      {"the heartbeat: a check that the agent does not know is registered again and passed at once",
       false,
       true,
       {{.status = 200}, {.status = 200}, unknownCheck, {.status = 200}, {.status = 200}, {.status = 200}, kEnd},
       // A third of the 3 s TTL; the second tick at the middle of it; the
       // pass at once after the registration, and the ticks from it.
       {{0ms, "PASS"},
        {500ms, "PASS"},
        {1500ms, "PASS"},
        {1500ms, "PUT"},
        {1500ms, "PASS"},
        {2500ms, "PASS"},
        {3500ms, "PASS"}},
       {"Service \"web-1\" is no longer registered with the agent (its check is unknown): registering again",
        "Successfully registered",
        "The heartbeat failed: Put \"https://registry:8501/v1/agent/check/pass/"
        "service:web-1?note=The%20service%20runs%20as%20pid%20{pid}\": scripted"}},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    seen_.clear();
    run_.watch.on = script.watch;
    run_.heartbeat.clear();
    if (script.heartbeat) run_.heartbeat.push_back({"service:web-1", 3s});
    CapturedLines captured;
    const Event ended = watch(script.answers);
    EXPECT_EQ(ended.kind, Event::Kind::kChildEnded);
    EXPECT_EQ(seen_, script.seen);
    std::vector<std::string> lines = script.lines;
    for (std::string& line : lines)
      if (const size_t at = line.find("{pid}"); at != std::string::npos) line.replace(at, 5, std::to_string(service_));
    EXPECT_EQ(captured.lines(), lines);
    // A service for the next script: the watch reaped this one.
    startService();
  }
}
