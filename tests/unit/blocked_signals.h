// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

/// Every signal blocked for the scope, as the supervisor blocks them from
/// its start; at its end, whatever came meanwhile is taken and dropped, so
/// that no case's signal reaches the next, and the mask is as it was.
class BlockedSignals {
 public:
  BlockedSignals() {
    sigset_t all;
    sigfillset(&all);
    EXPECT_EQ(sigprocmask(SIG_BLOCK, &all, &before_), 0);
  }
  ~BlockedSignals() {
    const timespec now{};
    sigset_t all;
    sigfillset(&all);
    while (sigtimedwait(&all, nullptr, &now) > 0) {
    }
    sigprocmask(SIG_SETMASK, &before_, nullptr);
  }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

 private:
  sigset_t before_{};
};
