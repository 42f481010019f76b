// SPDX-License-Identifier: Apache-2.0
#include "process/signal_wake.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

namespace {

// The signals are blocked, as the supervisor blocks them; what is raised is
// taken again at the end, so that none outlives the test.
class Wake : public ::testing::Test {
 protected:
  void SetUp() override {
    sigset_t all;
    sigfillset(&all);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &all, &before_), 0);
  }
  void TearDown() override {
    sigset_t raised;
    sigemptyset(&raised);
    sigaddset(&raised, SIGTERM);
    sigaddset(&raised, SIGUSR1);
    const timespec now{};
    while (sigtimedwait(&raised, nullptr, &now) > 0) {
    }
    sigprocmask(SIG_SETMASK, &before_, nullptr);
  }
  static bool readableNow(const SignalWake& wake) {
    return readableBefore(wake.fd(), std::chrono::steady_clock::now());
  }

 private:
  sigset_t before_{};
};

}  // namespace

// While the service is registered, only a stop may wake the wait: any
// other signal waiting unseen must not keep the descriptor readable, or
// every wait on it would spin until the loop takes it.
TEST_F(Wake, WatchesTheStopSignalsAloneUntilTheLoopTakesThemAll) {
  SignalWake wake;
  ASSERT_GE(wake.fd(), 0);
  (void)raise(SIGUSR1);
  EXPECT_FALSE(readableNow(wake)) << "watching nothing yet";
  wake.watchStops(StopSignals{SIGTERM, SIGINT});
  EXPECT_FALSE(readableNow(wake)) << "another signal waits, no stop";
  (void)raise(SIGTERM);
  EXPECT_TRUE(readableNow(wake));
  // Reading the descriptor is not taking the signal: it still waits.
  sigset_t pending;
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGTERM), 1);

  SignalWake loop;
  loop.watchAll();
  EXPECT_TRUE(readableNow(loop));
}

TEST_F(Wake, AWaitEndsAtItsTimeWhenNothingComes) {
  SignalWake wake;
  wake.watchStops(StopSignals{SIGTERM});
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
  EXPECT_FALSE(readableBefore(wake.fd(), until));
  EXPECT_GE(std::chrono::steady_clock::now(), until);
}
