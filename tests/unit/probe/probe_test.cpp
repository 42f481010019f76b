// SPDX-License-Identifier: Apache-2.0
#include "probe/probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "blocked_signals.h"
#include "probe/health.h"
#include "probe/notify_socket.h"
#include "probe/probe_attempt.h"

using std::chrono::milliseconds;

// The forms as users write them, each shown as the wait's line names it,
// and each value that cannot be used refused with the variable's name.
TEST(ParseProbe, TheFormsAndTheirFaults) {
  struct Case {
    const char* value;
    std::optional<long> port;
    bool notifyAllowed;
    std::string textOrFailure;
    bool ok;
  };
  const Case cases[] = {
      {"tcp", 8080, true, "tcp 127.0.0.1:8080", true},
      {"tcp:9000", std::nullopt, true, "tcp 127.0.0.1:9000", true},
      {"tcp:localhost:9000", std::nullopt, true, "tcp 127.0.0.1:9000", true},
      {"tcp:10.0.0.7:80", std::nullopt, true, "tcp 10.0.0.7:80", true},
      {"tcp:[::1]:80", std::nullopt, true, "tcp [::1]:80", true},
      {"http://127.0.0.1:8080/ready", std::nullopt, true, "http://127.0.0.1:8080/ready", true},
      {"https://[::1]:8443/", std::nullopt, true, "https://[::1]:8443/", true},
      {"exec:/bin/sh  -c\ttrue", std::nullopt, true, "exec /bin/sh -c true", true},
      {"notify", std::nullopt, true, "notify", true},
      {"tcp", std::nullopt, true, "READY is tcp, but the template has no \"Port\" between 1 and 65535: give tcp:PORT",
       false},
      {"tcp", 70000, true, "READY is tcp, but the template has no \"Port\" between 1 and 65535: give tcp:PORT", false},
      {"tcp:65536", std::nullopt, true, "READY names no port from 1 to 65535: \"tcp:65536\"", false},
      {"tcp:80x", std::nullopt, true, "READY names no port from 1 to 65535: \"tcp:80x\"", false},
      // A name would need a lookup that no attempt's bound holds; v6 needs brackets.
      {"tcp:web:80", std::nullopt, true, "READY names no address to connect to", false},
      {"tcp:::1:80", std::nullopt, true, "READY names no address to connect to", false},
      {"http://", std::nullopt, true, "READY is not a URL to GET: \"http://\"; give http://HOST:PORT/PATH", false},
      {"http://a b/", std::nullopt, true, "READY is not a URL to GET", false},
      {"exec:", std::nullopt, true, "READY names no program after \"exec:\"", false},
      {"exec:nowhere-at-all", std::nullopt, true, "READY: run \"nowhere-at-all\": no such program in PATH", false},
      {"notify", std::nullopt, false, "READY cannot be notify", false},
      {"ftp://x/", std::nullopt, false,
       "READY is not a probe: \"ftp://x/\"; give tcp, tcp:PORT, tcp:HOST:PORT, "
       "http://HOST:PORT/PATH, https://..., exec:PROGRAM ARG...",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto probe = parseProbe("READY", c.value, c.port, c.notifyAllowed, std::string_view("/usr/bin:/bin"));
    ASSERT_EQ(probe.has_value(), c.ok) << (probe ? probe->text() : probe.error());
    if (c.ok) {
      EXPECT_EQ(probe->text(), c.textOrFailure);
    } else {
      EXPECT_TRUE(probe.error().starts_with(c.textOrFailure)) << probe.error();
    }
  }
}

// One failure warns, the second in a row fails, a success passes again; a
// line at each change alone, and one note a state.
TEST(Health, WarnThenFailThenPassAgain) {
  using State = Health::State;
  struct Tick {
    std::optional<std::string> failure;
    State state;
    std::string note;
    bool line;
  };
  const Tick ticks[] = {
      {std::nullopt, State::kPassing, "", false},
      {"refused", State::kWarning, "refused", true},
      {std::nullopt, State::kPassing, "", true},
      {"refused", State::kWarning, "refused", true},
      {"timed out", State::kCritical, "timed out", true},
      // Critical stays critical with the note it started with.
      {"refused", State::kCritical, "timed out", false},
      {"other", State::kCritical, "timed out", false},
      {std::nullopt, State::kPassing, "", true},
      {std::nullopt, State::kPassing, "", false},
  };
  Health health;
  for (size_t at = 0; at < std::size(ticks); ++at) {
    SCOPED_TRACE(at);
    const Health::Verdict verdict = health.next(ticks[at].failure);
    EXPECT_EQ(verdict.state, ticks[at].state);
    EXPECT_EQ(verdict.note, ticks[at].note);
    EXPECT_EQ(verdict.line.has_value(), ticks[at].line);
  }
}

// The messages as services send them: READY=1 among other keys, each
// STATUS= in order; a descriptor that came along is closed at once, so that
// a sender that waits for it does not hang.
TEST(NotifySocket, ReadyStatusesAndPassedDescriptorsClosed) {
  auto socket_ = NotifySocket::open();
  ASSERT_TRUE(socket_.has_value()) << socket_.error();
  ASSERT_TRUE(socket_->address().starts_with("@"));
  EXPECT_FALSE(socket_->take(getpgrp()).ready);

  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  const std::string name = socket_->address().substr(1);
  std::memcpy(to.sun_path + 1, name.data(), name.size());
  const auto toSize = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sender, 0);
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);

  const std::string first = "STATUS=warming up";
  ASSERT_EQ(sendto(sender, first.data(), first.size(), 0, reinterpret_cast<sockaddr*>(&to), toSize),
            static_cast<ssize_t>(first.size()));
  std::string second = "X_OTHER=1\nSTATUS=almost\nREADY=1\n";
  iovec part{second.data(), second.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_name = &to;
  message.msg_namelen = toSize;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(rights), &pipeEnds[1], sizeof(int));
  ASSERT_EQ(sendmsg(sender, &message, 0), static_cast<ssize_t>(second.size()));
  close(pipeEnds[1]);
  close(sender);

  const NotifySocket::Said said = socket_->take(getpgrp());
  EXPECT_TRUE(said.ready);
  EXPECT_EQ(said.statuses, (std::vector<std::string>{"warming up", "almost"}));
  // Every write end is closed: the read end is at its end at once.
  char byte;
  EXPECT_EQ(read(pipeEnds[0], &byte, 1), 0);
  close(pipeEnds[0]);
  EXPECT_FALSE(readNotifyMessage("READY=10\nready=1").ready);

  // From a process outside the service's group: dropped unread.
  const int stranger = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(stranger, 0);
  ASSERT_EQ(sendto(stranger, "READY=1", 7, 0, reinterpret_cast<sockaddr*>(&to), toSize), 7);
  close(stranger);
  EXPECT_FALSE(socket_->take(getpgrp() + 1).ready);
  EXPECT_FALSE(socket_->take(getpgrp()).ready);
}

// Attempts against real peers, with a service child beside them and the
// signals blocked as the supervisor blocks them.
class ProbeAttempts : public ::testing::Test {
 protected:
  BlockedSignals blocked_;  // first made, last gone: around the service and the descriptor
  void SetUp() override {
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    service_ = startChild("/bin/sleep", argv, Descriptors{0, 1, 2}, false).value_or(-1);
    ASSERT_GT(service_, 0);
    signals_ = signalDescriptor();
    ASSERT_GE(signals_, 0);
  }
  void TearDown() override {
    (void)kill(service_, SIGKILL);
    (void)waitpid(service_, nullptr, 0);
    close(signals_);
  }
  ProbeResult attempt(const std::string& value, milliseconds bound) {
    const auto probe = parseProbe("READY", value, std::nullopt, false, std::string_view("/usr/bin:/bin"));
    EXPECT_TRUE(probe.has_value()) << value;
    return attemptProbe(*probe, bound, ProbeWake{.child = service_, .stops = &stops_, .signalFd = signals_});
  }

  pid_t service_ = -1;
  int signals_ = -1;
  StopSignals stops_{SIGTERM, SIGINT};

 private:
};

TEST_F(ProbeAttempts, TcpConnectsOrSaysWhyNot) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  // Bound, but not listening yet: refused, as a service that is starting.
  const ProbeResult early = attempt("tcp:" + port, milliseconds(1000));
  EXPECT_EQ(early.kind, ProbeResult::Kind::kFailed);
  EXPECT_EQ(early.failure, "connect to 127.0.0.1:" + port + ": connection refused");
  ASSERT_EQ(listen(listener, 4), 0);
  EXPECT_EQ(attempt("tcp:" + port, milliseconds(1000)).kind, ProbeResult::Kind::kPassed);
  close(listener);
}

TEST_F(ProbeAttempts, ExecPassesAtZeroAndIsKilledWithItsGroupPastItsBound) {
  EXPECT_EQ(attempt("exec:true", milliseconds(5000)).kind, ProbeResult::Kind::kPassed);
  const ProbeResult failed = attempt("exec:false", milliseconds(5000));
  EXPECT_EQ(failed.kind, ProbeResult::Kind::kFailed);
  EXPECT_TRUE(failed.failure.ends_with("false\" exited with status 1")) << failed.failure;

  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("probe-" + std::to_string(getpid()) + ".pid");
  std::ofstream(std::filesystem::path(file.string() + ".sh")) << "sleep 30 & echo $! > " << file.string() << "; wait\n";
  const auto start = std::chrono::steady_clock::now();
  const ProbeResult slow = attempt("exec:sh " + file.string() + ".sh", milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_EQ(slow.kind, ProbeResult::Kind::kFailed);
  EXPECT_TRUE(slow.failure.ends_with("\" did not end within 300ms: killed")) << slow.failure;
  // The program's own child went with its group (a zombie at most, until
  // the reaper takes it).
  pid_t background = 0;
  std::ifstream(file) >> background;
  ASSERT_GT(background, 0);
  for (int i = 0; i < 100 && kill(background, 0) == 0; ++i) {
    std::ifstream stat("/proc/" + std::to_string(background) + "/stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;
    if (state == "Z") break;
    usleep(10'000);
  }
  std::ifstream stat("/proc/" + std::to_string(background) + "/stat");
  std::string pid, name, state;
  stat >> pid >> name >> state;
  EXPECT_TRUE(state.empty() || state == "Z") << state;
  (void)waitpid(background, nullptr, WNOHANG);
  std::filesystem::remove(file);
  std::filesystem::remove(file.string() + ".sh");
}

// A stop signal that comes during an attempt ends it at once, its program
// killed and reaped.
TEST_F(ProbeAttempts, AStopEndsAnAttemptAtOnce) {
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  const auto start = std::chrono::steady_clock::now();
  const ProbeResult stopped = attempt("exec:sleep 30", milliseconds(10'000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_EQ(stopped.kind, ProbeResult::Kind::kInterrupted);
  EXPECT_EQ(stopped.event.kind, Event::Kind::kStop);
  EXPECT_EQ(stopped.event.signal, SIGTERM);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), 0);  // only the service is left, running
}
