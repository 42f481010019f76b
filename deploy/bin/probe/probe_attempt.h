// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "probe/probe.h"
#include "process/supervision.h"

// One attempt of a probe, bounded, and the wait that it makes beside the
// service's end and the stop signals.

/// What the wait of an attempt answers to besides the probe: the service's
/// end and the stop signals, taken as nextEvent takes them.
struct ProbeWake {
  pid_t child = 0;
  const StopSignals* stops = nullptr;
  int signalFd = -1;  ///< readable while a signal waits; -1: a look every 100 ms
};

/// How one attempt ended.
struct ProbeResult {
  enum class Kind { kPassed, kFailed, kInterrupted } kind = Kind::kPassed;
  std::string failure;  ///< of kFailed: why, in words, for a line and a check's note
  Event event;          ///< of kInterrupted: a stop signal or the service's end
};

/// One attempt of `probe` (not kNotify), within `bound`. An exec's program
/// runs as the service would (the tool's environment less its token), with
/// standard input, output and error alone, in a process group of its own,
/// killed with it past the bound (or at an interruption), and is reaped
/// before this returns.
[[nodiscard]] ProbeResult attemptProbe(const Probe& probe, std::chrono::milliseconds bound, const ProbeWake& wake);

/// Waits until `fd` has one of `events`, `until` passes, or the wait is
/// interrupted (then `interrupted` holds what came); `other` is the probe's
/// own child, if any. Returns whether `fd` is ready.
enum class Waited { kReady, kTimeout, kInterrupted };
[[nodiscard]] Waited waitForDescriptor(int fd, short events, std::chrono::steady_clock::time_point until,
                                       const ProbeWake& wake, Event& interrupted, OtherChild* other = nullptr);
