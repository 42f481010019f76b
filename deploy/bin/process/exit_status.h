// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

// What a wait status makes: the status to exit with, and its words.

/// The exit status that a wait status makes: the code, or 128 + the signal.
[[nodiscard]] int exitStatusOf(int waitStatus);

/// "exited with status 3", "was ended by SIGKILL".
[[nodiscard]] std::string endText(int waitStatus);
