// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <expected>
#include <string>

#include "base/log.h"
#include "preparation/run.h"
#include "process/signal_wake.h"
#include "process/supervision.h"

/// The commands, each from its prepared run to the exit status, its lines
/// logged; only main ends the process.
[[nodiscard]] int registerService(Run& run, Secrets& secrets, const Log& log);
[[nodiscard]] int deregisterService(Run& run, Secrets& secrets, const Log& log);
/// `program`: the service's command line, as given after "--"; `inherited`:
/// the descriptors that the tool was started with, the service's; `wake`:
/// the signal descriptor that the registration's waits poll for a stop.
[[nodiscard]] int supervise(Run& run, Secrets& secrets, const Log& log, char** program, const Descriptors& inherited,
                            SignalWake& wake);

/// The program of supervisor mode (`program` holds one) as exec will run
/// it, PATH searched; the
/// failure is its line and the status that a shell gives (127, 126).
[[nodiscard]] std::expected<std::string, ProgramFailure> programToRun(char** program);

/// What --dry-run shows instead of sending: the document (or, for a
/// deregistration, the URLs) on standard output, and what would be sent;
/// of supervisor mode, with `program`, also the program that would start
/// and the stop's requests, after every check that it makes first.
[[nodiscard]] int dryRun(Command command, Run& run, Secrets& secrets, const Log& log, char** program);
