// SPDX-License-Identifier: Apache-2.0
#include "process/signals.h"

#include <string.h>

#include <cctype>
#include <csignal>

#include "base/one_line.h"
#include "process/exec_check.h"
#include "process/kernel_signals.h"

std::expected<StopSignals, std::string> parseStopSignals(std::string_view text) {
  constexpr std::string_view kVariable = "API_REGISTRY_STOP_SIGNALS";
  constexpr std::string_view kSeparators = " \t,";
  if (text.empty()) return StopSignals{SIGTERM, SIGINT};
  if (text.find_first_not_of(kSeparators) == std::string_view::npos)
    return std::unexpected(std::string(kVariable) +
                           " names no signal; give signal names such as TERM, INT or QUIT, separated by blanks or "
                           "commas, or leave it unset for TERM and INT");
  StopSignals stops;
  for (size_t begin = text.find_first_not_of(kSeparators); begin != std::string_view::npos;
       begin = text.find_first_not_of(kSeparators, begin)) {
    const size_t end = std::min(text.find_first_of(kSeparators, begin), text.size());
    const std::string_view given = text.substr(begin, end - begin);
    begin = end;
    std::string name(given);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name.starts_with("SIG")) name.erase(0, 3);
    // The C library names each signal once; these are the other names
    // that the same signals go by.
    int signal = name == "IO" ? SIGIO : name == "IOT" ? SIGABRT : name == "CLD" ? SIGCHLD : 0;
    for (int candidate = 1; candidate < NSIG && signal == 0; ++candidate)
      if (const char* abbreviation = sigabbrev_np(candidate); abbreviation != nullptr && name == abbreviation)
        signal = candidate;
    if (signal == 0)
      return std::unexpected(std::string(kVariable) + " names no signal: " + inQuotes(given, kShownProgramBytes) +
                             "; give signal names such as TERM, INT or QUIT, separated by blanks or commas");
    if (signal == SIGKILL || signal == SIGSTOP)
      return std::unexpected(std::string(kVariable) + " names " + signalName(signal) +
                             ", which no process can catch: give the signal that the service stops on");
    if (keptFromChild(signal) || isFault(signal))
      return std::unexpected(std::string(kVariable) + " names " + signalName(signal) +
                             ", which the supervisor keeps for itself: give the signal that the service stops on");
    stops.add(signal);
  }
  return stops;
}

bool StopSignals::firstUnlisted(int signal) const {
  const bool commonStop = signal == SIGQUIT || signal == SIGTERM || signal == SIGINT;
  if (!commonStop || contains(signal) || std::ranges::find(told_, signal) != told_.end()) return false;
  told_.push_back(signal);
  return true;
}

std::string signalName(int signal) {
  if (const char* name = sigabbrev_np(signal)) return std::string("SIG") + name;
  return "signal " + std::to_string(signal);
}
