// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

/// The most of a program's path that a line shows.
inline constexpr size_t kShownProgramBytes = 400;

/// Why a program cannot run: its line, and the status that a shell gives
/// (127 where the program or its interpreter is gone, 126 otherwise).
struct ProgramFailure {
  std::string text;
  int exitStatus;
};

/// The line of a program that exec refused with `error`, after `what`
/// ("its interpreter ... : "), and the status that a shell gives for it.
[[nodiscard]] ProgramFailure programFailure(std::string_view shown, int error, std::string_view what = {});

/// Whether `path` is a regular file that this process may execute.
[[nodiscard]] bool isExecutableFile(const std::string& path);

/// What exec is certain to refuse of the executable file at `path`, found
/// before anything is sent: a "#!" script whose interpreter is missing or
/// cannot be run, or an ELF of this machine (or the kernel's, under a
/// user-mode emulator) too short for its own headers. `shown` names the
/// program in the line. Anything else (another class or machine, which the
/// kernel may run through its compatibility layer; a format that the
/// kernel's binfmt_misc may know) is exec's to decide, after the
/// registration, which its failure undoes.
[[nodiscard]] std::optional<ProgramFailure> execRefuses(const std::string& path, std::string_view shown);
