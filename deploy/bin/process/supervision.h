// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/exec_check.h"

// Process supervision: the child, the signals and the reaping, taken one
// at a time and synchronously; nothing here speaks to the agent.

/// The descriptors that the tool was started with: the only ones that its
/// service inherits.
using Descriptors = std::vector<int>;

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

/// The signals that start a stop, and who is told of a signal that images
/// commonly stop on but that is not one of them: a runtime's stop that only
/// reaches the service, which stays registered until it ends.
class StopSignals {
 public:
  StopSignals() = default;
  StopSignals(std::initializer_list<int> signals) : list_(signals) {}
  [[nodiscard]] auto begin() const { return list_.begin(); }
  [[nodiscard]] auto end() const { return list_.end(); }
  [[nodiscard]] bool contains(int signal) const { return std::ranges::find(list_, signal) != list_.end(); }
  /// The first of the list: the one that the service is stopped with where
  /// the supervisor stops it by itself.
  [[nodiscard]] int front() const { return list_.front(); }
  void add(int signal) {
    if (!contains(signal)) list_.push_back(signal);
  }
  bool operator==(const StopSignals& other) const { return list_ == other.list_; }

  /// Told once of each signal that images commonly stop on (QUIT; TERM and
  /// INT where the list leaves them out) and that is not in the list, the
  /// first time it arrives, once it was passed on.
  std::function<void(int)> unlisted;
  /// Whether `signal`, just passed on, is such a signal, arrived for the
  /// first time; it is noted.
  [[nodiscard]] bool firstUnlisted(int signal) const;

 private:
  std::vector<int> list_;
  mutable std::vector<int> told_;  ///< the unlisted ones already told of
};

/// API_REGISTRY_STOP_SIGNALS: signal names, with or without "SIG", in any
/// case, separated by blanks or commas; empty: TERM and INT. The failure is
/// its line: no name at all (blanks or commas alone), a name that is no signal, one that cannot be caught (KILL,
/// STOP), or one that the supervisor keeps for itself.
[[nodiscard]] std::expected<StopSignals, std::string> parseStopSignals(std::string_view text);

/// The stop signal of `stops` that has arrived and not been taken yet, if
/// any; it stays pending.
[[nodiscard]] std::optional<int> pendingStop(const StopSignals& stops);
/// Takes the stop signal of `stops` that has arrived, if any.
[[nodiscard]] std::optional<int> takeStop(const StopSignals& stops);

/// The program of a command line, as exec will run it: a name with a '/'
/// as it is, any other searched in `path` (PATH; the system's default path
/// when it is unset). The failure is a line and the status to exit with:
/// 127 when there is no such program, 126 when it cannot be run.
inline constexpr std::string_view kNoProgram = "no program to run after \"--\"";
[[nodiscard]] std::expected<std::string, ProgramFailure> resolveProgram(std::string_view name,
                                                                        std::optional<std::string_view> path);

/// Whether standard input is the tool's controlling terminal and the tool's
/// group is its foreground: then the service is given the terminal.
[[nodiscard]] bool inTerminalForeground();

/// Starts `program` with `argv`, in a process group of its own, with an
/// empty signal mask and every signal at its default, the tool's working
/// directory, the `inherited` descriptors and no other, and the
/// environment that serviceEnvironment makes of the tool's. With `giveTerminal`, its group becomes the
/// terminal's foreground, so that it can read the terminal and a Ctrl-C
/// reaches it; otherwise it is in the background, and a Ctrl-C reaches the
/// supervisor alone, which deregisters before the service hears of it.
/// Makes the tool a subreaper when it is not PID 1. The failure is its line
/// and the status that a shell gives: 127 where the program or its
/// interpreter is gone, 126 otherwise.
/// `added`: entries ("NAME=value") that the environment gets in place of
/// any of the same names.
[[nodiscard]] std::expected<pid_t, ProgramFailure> startChild(const std::string& program, char* const argv[],
                                                              const Descriptors& inherited, bool giveTerminal,
                                                              const std::vector<std::string>& added = {});

/// Takes the terminal's foreground back from the ended `child`'s group.
void takeTerminalBack(pid_t child);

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

/// Sends `signal` to `child`, then SIGCONT, so that a stopped child can act on it.
void signalChild(pid_t child, int signal);

/// Kills `child`'s whole process group, which is its own: a shell's
/// pipeline dies with the shell, and nothing of the service outlives it.
/// `child` must not have been reaped yet, so that its group is still its.
void killGroup(pid_t child);

/// The exit status that a wait status makes: the code, or 128 + the signal.
[[nodiscard]] int exitStatusOf(int waitStatus);

/// "exited with status 3", "was ended by SIGKILL".
[[nodiscard]] std::string endText(int waitStatus);

/// "SIGTERM", "SIGHUP", or "signal 40".
[[nodiscard]] std::string signalName(int signal);
