// SPDX-License-Identifier: Apache-2.0
// The signal descriptor as a client of the loop: a round takes what has
// come at once, passing other signals on to the service and handing on
// the events that end its run; once it has left, what comes waits.
#include "process/signal_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "blocked_signals.h"

using namespace std::chrono_literals;

namespace {

class SignalClientRounds : public ::testing::Test {
 protected:
  BlockedSignals blocked_;  // first made, last gone: around the service and the descriptor
  void SetUp() override {
    // A service that notes a SIGHUP in its status.
    service_ = fork();
    if (service_ == 0) {
      sigset_t hup;
      sigemptyset(&hup);
      sigaddset(&hup, SIGHUP);
      int got = 0;
      (void)sigwait(&hup, &got);
      _exit(got == SIGHUP ? 7 : 1);
    }
    ASSERT_GT(service_, 0);
    fd_ = signalDescriptor();
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    (void)kill(service_, SIGKILL);
    (void)waitpid(service_, nullptr, 0);
    close(fd_);
  }

  pid_t service_ = -1;
  int fd_ = -1;
  StopSignals stops_{SIGTERM, SIGINT};
};

}  // namespace

TEST_F(SignalClientRounds, ARoundTakesWhatCameAndHandsOnTheEventsThatEndTheRun) {
  EventLoop loop;
  std::vector<Event> events;
  SignalClient client(loop, fd_, service_, stops_, [&](const Event& event) { events.push_back(event); });
  // Another signal: passed on to the service, which ends by it; its end is
  // the event, taken in the rounds that follow.
  (void)raise(SIGHUP);
  for (int round = 0; round < 50 && events.empty(); ++round) loop.round(EventLoop::Clock::now() + 100ms);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].kind, Event::Kind::kChildEnded);
  EXPECT_TRUE(WIFEXITED(events[0].waitStatus) && WEXITSTATUS(events[0].waitStatus) == 7) << events[0].waitStatus;

  // A stop: handed on as it is; once the client has left, the next waits
  // for another taker.
  (void)raise(SIGTERM);
  loop.round(EventLoop::Clock::now() + 1s);
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[1].kind, Event::Kind::kStop);
  EXPECT_EQ(events[1].signal, SIGTERM);
  client.leave();
  (void)raise(SIGINT);
  loop.round(EventLoop::Clock::now());
  EXPECT_EQ(events.size(), 2U);
  sigset_t pending;
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGINT), 1);
}
