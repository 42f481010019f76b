// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "process/events.h"
#include "process/signals.h"

/// The supervisor's one signal descriptor, made at its start and handed to
/// every phase that waits: readable while a signal that it watches waits,
/// so that a wait in poll (the host's lookup, the pause between attempts, a
/// transfer, a probe, the watch) sees a stop at once, with no timer of its
/// own. It watches what the phase takes: before the service runs and while
/// it is being registered, the stop signals alone, so that any other
/// signal waits unseen for the loop that passes it on; once the loop runs,
/// every signal.
class SignalWake {
 public:
  /// Watching no signal yet; fd() is -1 where the system has no signal
  /// descriptors, and every wait then falls back to its own steps.
  SignalWake();
  ~SignalWake();
  SignalWake(const SignalWake&) = delete;
  SignalWake& operator=(const SignalWake&) = delete;

  /// Watches the stop signals alone.
  void watchStops(const StopSignals& stops);
  /// Watches every signal: the loop's, which takes them all.
  void watchAll();
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};
