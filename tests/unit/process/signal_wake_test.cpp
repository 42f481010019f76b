// SPDX-License-Identifier: Apache-2.0
#include "process/signal_wake.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include "blocked_signals.h"

namespace {

// The signals are blocked, as the supervisor blocks them; what is raised is
// taken again at the end, so that none outlives the test.
class Wake : public ::testing::Test {
 protected:
  BlockedSignals blocked_;
  static bool readableNow(const SignalWake& wake) {
    pollfd watched{wake.fd(), POLLIN, 0};
    return poll(&watched, 1, 0) > 0;
  }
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
