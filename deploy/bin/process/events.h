// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

#include "process/child.h"
#include "process/signals.h"

// The supervisor's signals: taken over at its start, then taken one at a
// time and synchronously, with the reaping; nothing here speaks to the
// agent.

/// Takes the process over for supervision, before anything else runs:
/// SIGCHLD back at its default (inherited as ignored, the kernel would reap
/// the service unseen), the inherited descriptors noted, and every signal
/// blocked, the C library's reserved ones and the fault signals included,
/// so that each waits for the loop: none is lost, none ends the supervisor
/// behind its service's back, and none is handled inside a library call.
/// The tool's own faults still end it (the kernel forces those through a
/// mask, and abort() unblocks its signal). Threads started later (libcurl's
/// resolver) inherit the mask.
[[nodiscard]] Descriptors takeOverProcess();

/// The stop signal of `stops` that has arrived and not been taken yet, if
/// any; it stays pending.
[[nodiscard]] std::optional<int> pendingStop(const StopSignals& stops);
/// Takes the stop signal of `stops` that has arrived, if any.
[[nodiscard]] std::optional<int> takeStop(const StopSignals& stops);

/// Takes every signal that has come and waits, other than one of `stops`:
/// there was no service to pass it on to. A stop signal stays pending.
void dropEarlySignals(const StopSignals& stops);

/// What the supervisor's loop wakes for.
struct Event {
  /// kOwnLimit: the kernel raised SIGXCPU or SIGXFSZ for the supervisor's
  /// own limits, which end it once the registry's part is done.
  enum class Kind { kStop, kChildEnded, kTimeout, kOwnLimit } kind;
  int signal = 0;      ///< of kStop: one of the stop signals; of kOwnLimit, the limit's
  int waitStatus = 0;  ///< of kChildEnded, as waitpid gives it
};

/// A child of the tool's own beside the service (a probe's program),
/// whose end the reaper keeps for it.
struct OtherChild {
  pid_t pid = 0;
  std::optional<int> waitStatus;  ///< once it has ended, as waitpid gives it
};

/// Sleeps until one of `stops` arrives, `child` ends, or `until` passes
/// (none: never; one that has passed: a look at what has come). Meanwhile every other signal is passed on to `child`,
/// unchanged, and every process that ends is reaped; the end of `other`, when given, is noted there.
[[nodiscard]] Event nextEvent(pid_t child, std::optional<std::chrono::steady_clock::time_point> until,
                              const StopSignals& stops, OtherChild* other = nullptr);

/// Ends the process by `signal` as its default action would: a limit of
/// the supervisor's own (kOwnLimit), once the registry's part is done.
[[noreturn]] void endByOwnSignal(int signal);

/// A descriptor that is readable while any signal waits, for a wait that
/// also waits for sockets; -1 where the system has none. Taking the signals
/// stays nextEvent's. Given `fd`, that descriptor watches them in place of
/// what it watched; given `only`, those signals alone (none: none at all).
[[nodiscard]] int signalDescriptor(int fd = -1);
[[nodiscard]] int signalDescriptor(int fd, const StopSignals& only);
