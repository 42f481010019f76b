// SPDX-License-Identifier: Apache-2.0
#include "process/signals.h"

#include <string.h>

#include <cctype>
#include <csignal>

#include "process/kernel_signals.h"

// Turns signal names into numbers and back through the C library's abbreviations, and sorts out
// which signals the supervisor keeps or tells of once. Case is folded before the prefix is cut, so
// "sigterm" becomes "TERM" and gives SIGTERM.
std::optional<int> signalNumber(std::string_view given) {
  std::string name(given);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (name.starts_with("SIG")) name.erase(0, 3);
  // The C library names each signal once; these are the other names
  // that the same signals go by.
  if (name == "IO") return SIGIO;
  if (name == "IOT") return SIGABRT;
  if (name == "CLD") return SIGCHLD;
  for (int candidate = 1; candidate < NSIG; ++candidate)
    if (const char* abbreviation = sigabbrev_np(candidate); abbreviation != nullptr && name == abbreviation)
      return candidate;
  return std::nullopt;
}

bool keptBySupervisor(int signal) { return keptFromChild(signal) || isFault(signal); }

bool StopSignals::firstUnlisted(int signal) const {
  const bool commonStop = signal == SIGQUIT || signal == SIGTERM || signal == SIGINT;
  // With TERM and INT listed, the first QUIT passes all three checks and is noted; a second is
  // found in told_ and gives false.
  if (!commonStop || contains(signal) || std::ranges::find(told_, signal) != told_.end()) return false;
  told_.push_back(signal);
  return true;
}

std::string signalName(int signal) {
  // Null for a number without an abbreviation, which must not reach the string.
  if (const char* name = sigabbrev_np(signal)) return std::string("SIG") + name;
  return "signal " + std::to_string(signal);
}
