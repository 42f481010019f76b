// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <expected>
#include <string>
#include <string_view>

/// Sets the process up so that it always ends with a log line and its own
/// status: a closed standard error does not kill it (SIGPIPE is ignored),
/// and a failed allocation logs "out of memory" and exits with status 1.
void guardProcess();

/// The form of the "out of memory" line, which is made without allocating:
/// the log's format, and in JSON the members that follow the message
/// (`,"service":"web-1"`), encoded and masked beforehand.
enum class FailureLineForm { kText, kJson, kJournal };
void formOutOfMemoryLine(FailureLineForm form, std::string jsonTail = {});

/// What the heap freed (a handshake's, an answer's reading, a closed
/// connection's) goes back to the system: between its requests the
/// supervisor keeps only what it holds, for the service's whole life.
void returnFreePages();

/// Ends the process at once with `status`, skipping exit-time clean-up.
[[noreturn]] void endProcess(int status);

/// Writes all of `text` to `fd`, in as few writes as the system takes.
/// Returns 0, or the errno of the write that failed (a reader that has gone
/// away: EPIPE), which drops the rest.
int writeFully(int fd, std::string_view text);

/// Writes `text` to standard output; the failure is its line, "write
/// standard output: no space left on device": what was asked for there
/// did not arrive.
[[nodiscard]] std::expected<void, std::string> writeOutput(std::string_view text);
