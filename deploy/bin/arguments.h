// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "preparation/run.h"

/// What the command line asks for: an option alone, or, under
/// register-service, "--" or "--dry-run --" and the service's command line.
/// A list that starts with any other option is refused, so that a mistyped
/// option never registers; any other list is ignored, as it always was.
struct Invocation {
  enum class Mode { kRun, kHelp, kVersion, kDryRun, kRefused } mode = Mode::kRun;
  Command command = Command::kRegister;
  char** program = nullptr;  ///< of supervisor mode: the service's command line
  std::string refusal;       ///< of kRefused: its line
};

/// The status of a command line that is refused.
inline constexpr int kUsageStatus = 2;

[[nodiscard]] Invocation readArguments(int argc, char** argv);

/// What --help writes: what the command does, its settings, its statuses.
[[nodiscard]] std::string helpText(Command command);

/// What --version writes: the tool's version, then the versions of the
/// libraries that the binary runs with.
[[nodiscard]] std::string versionText();
