// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "process/exec_check.h"

// The service as a child: its start, its terminal, its group.

/// The descriptors that the tool was started with: the only ones that its
/// service inherits.
using Descriptors = std::vector<int>;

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

/// Sends `signal` to `child`, then SIGCONT, so that a stopped child can act on it.
void signalChild(pid_t child, int signal);

/// Kills `child`'s whole process group, which is its own: a shell's
/// pipeline dies with the shell, and nothing of the service outlives it.
/// `child` must not have been reaped yet, so that its group is still its.
void killGroup(pid_t child);
