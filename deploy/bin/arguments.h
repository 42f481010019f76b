// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "run.h"

/// What the command line asks for. The tool's own arguments are only ever
/// the first and only one; any other list is ignored, as it always was,
/// except a first "--", which starts supervisor mode.
struct Invocation {
  enum class Mode { kRun, kHelp, kVersion, kDryRun } mode = Mode::kRun;
  Command command = Command::kRegister;
  char** program = nullptr;  ///< of supervisor mode: the service's command line
};

[[nodiscard]] Invocation readArguments(int argc, char** argv);

/// What --help writes: what the command does, its settings, its statuses.
[[nodiscard]] std::string helpText(Command command);

/// What --version writes: the tool's version, then the versions of the
/// libraries that the binary runs with.
[[nodiscard]] std::string versionText();
