// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "process/exec_check.h"

// The program that the service runs, as exec will find it, found before
// anything is sent.

/// The program of a command line, as exec will run it: a name with a '/'
/// as it is, any other searched in `path` (PATH; the system's default path
/// when it is unset). The failure is a line and the status to exit with:
/// 127 when there is no such program, 126 when it cannot be run.
inline constexpr std::string_view kNoProgram = "no program to run after \"--\"";
[[nodiscard]] std::expected<std::string, ProgramFailure> resolveProgram(std::string_view name,
                                                                        std::optional<std::string_view> path);
