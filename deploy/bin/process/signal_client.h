// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>

#include "base/event_loop.h"
#include "process/events.h"
#include "process/signals.h"

/// The supervisor's signal descriptor as a client of an event loop: each
/// time it is readable, what has come is taken as nextEvent takes it (every
/// other signal passed on to the service, every process that ended reaped),
/// and each event that it returns is handed to `onEvent`. Without a
/// descriptor (-1), takeNow() is the only way to look.
class SignalClient {
 public:
  SignalClient(EventLoop& loop, int fd, pid_t child, const StopSignals& stops,
               std::function<void(const Event&)> onEvent);
  ~SignalClient() { leave(); }
  SignalClient(const SignalClient&) = delete;
  SignalClient& operator=(const SignalClient&) = delete;

  /// Takes what has come, without waiting.
  void takeNow();
  /// Rounds of the loop until `until` comes or `done` says so; without a
  /// descriptor, the supervisor's own wait, its event handed on.
  void waitUntil(EventLoop::TimePoint until, const std::function<bool()>& done);
  /// Leaves the loop: what comes from then on waits for another taker.
  void leave();
  [[nodiscard]] bool watching() const { return watching_; }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  EventLoop& loop_;
  int fd_;
  pid_t child_;
  const StopSignals& stops_;
  std::function<void(const Event&)> onEvent_;
  bool watching_ = false;
};
