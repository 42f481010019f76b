// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

/// The signals that start a stop.
using StopSignals = std::vector<int>;

/// API_REGISTRY_STOP_SIGNALS: signal names, with or without "SIG", in any
/// case, separated by blanks or commas; empty: TERM and INT. The failure is
/// its line: a name that is no signal, one that cannot be caught (KILL,
/// STOP), or one that the supervisor keeps for itself.
[[nodiscard]] std::expected<StopSignals, std::string> parseStopSignals(std::string_view text);

/// The stop signal of `stops` that has arrived and not been taken yet, if
/// any; it stays pending.
[[nodiscard]] std::optional<int> pendingStop(const StopSignals& stops);
/// Takes the stop signal of `stops` that has arrived, if any.
[[nodiscard]] std::optional<int> takeStop(const StopSignals& stops);

/// The most of a program's path that a line shows.
inline constexpr size_t kShownProgramBytes = 400;

/// The program of a command line, as exec will run it: a name with a '/'
/// as it is, any other searched in `path` (PATH; the system's default path
/// when it is unset). The failure is a line and the status to exit with:
/// 127 when there is no such program, 126 when it cannot be run.
inline constexpr std::string_view kNoProgram = "no program to run after \"--\"";
struct ProgramFailure {
  std::string text;
  int status;
};
[[nodiscard]] std::expected<std::string, ProgramFailure> resolveProgram(std::string_view name,
                                                                        std::optional<std::string_view> path);

/// The tool's write credential, which the service's environment never holds.
inline constexpr std::string_view kTokenVariable = "API_REGISTRY_TOKEN";
/// The service manager's socket: the supervisor is the unit's main process
/// and speaks for the service, whose own READY=1 would come before it is
/// registered.
inline constexpr std::string_view kNotifyVariable = "NOTIFY_SOCKET";

/// Whether standard input is the tool's controlling terminal and the tool's
/// group is its foreground: then the service is given the terminal.
[[nodiscard]] bool inTerminalForeground();

/// Starts `program` with `argv`, in a process group of its own, with an
/// empty signal mask and every signal at its default, the tool's working
/// directory, the `inherited` descriptors and no other, and the tool's
/// environment less API_REGISTRY_TOKEN, the tool's write credential, which
/// the service must not hold, and less NOTIFY_SOCKET. With `giveTerminal`, its group becomes the
/// terminal's foreground, so that it can read the terminal and a Ctrl-C
/// reaches it; otherwise it is in the background, and a Ctrl-C reaches the
/// supervisor alone, which deregisters before the service hears of it.
/// Makes the tool a subreaper when it is not PID 1. The failure is its line
/// and the status that a shell gives: 127 where the program or its
/// interpreter is gone, 126 otherwise.
[[nodiscard]] std::expected<pid_t, ProgramFailure> startChild(const std::string& program, char* const argv[],
                                                              const Descriptors& inherited, bool giveTerminal);

/// Takes the terminal's foreground back from the ended `child`'s group.
void takeTerminalBack(pid_t child);

/// Takes every signal that has come and waits, other than one of `stops`:
/// there was no service to pass it on to. A stop signal stays pending.
void dropEarlySignals(const StopSignals& stops);

/// What the supervisor's loop wakes for.
struct Event {
  enum class Kind { kStop, kChildEnded, kTimeout } kind;
  int signal = 0;      ///< of kStop: one of the stop signals
  int waitStatus = 0;  ///< of kChildEnded, as waitpid gives it
};

/// Sleeps until one of `stops` arrives, `child` ends, or `until` passes
/// (none: never; one that has passed: a look at what has come). Meanwhile every other signal is passed on to `child`,
/// unchanged, and every process that ends is reaped.
[[nodiscard]] Event nextEvent(pid_t child, std::optional<std::chrono::steady_clock::time_point> until,
                              const StopSignals& stops);

/// A descriptor that is readable while any signal waits, for a wait that
/// also waits for sockets; -1 where the system has none. Taking the signals
/// stays nextEvent's.
[[nodiscard]] int signalDescriptor();

/// Sends `signal` to `child`, then SIGCONT, so that a stopped child can act on it.
void signalChild(pid_t child, int signal);

/// The exit status that a wait status makes: the code, or 128 + the signal.
[[nodiscard]] int exitStatusOf(int waitStatus);

/// "exited with status 3", "was ended by SIGKILL".
[[nodiscard]] std::string endText(int waitStatus);

/// "SIGTERM", "SIGHUP", or "signal 40".
[[nodiscard]] std::string signalName(int signal);
