// SPDX-License-Identifier: Apache-2.0
#include "base/duration.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

using std::chrono::milliseconds;

// Turns duration texts into milliseconds and back. The parsers share one strict scanner, which
// adds up number-and-unit pairs as a double, refuses the whole text at the first piece it can't
// read, and checks the bound before rounding to an integer. The printers come in two forms: one
// for log lines, which may round to fewer decimals, and one for the agent, which keeps every
// millisecond.
std::string notADuration(std::string_view variable, std::string_view text, bool agentUnits = false) {
  return std::string(variable) + " is not a duration: \"" + std::string(text) +
         "\"; give a number with a unit, such as 30s, 2m or 1m30s " +
         (agentUnits ? "(ns, us, ms, s, m, h)" : "(ms, s, m, h)");
}

/// The milliseconds of `unit`; 0 when it is none. With `agentUnits`, the
/// agent's shorter ones too; µs as the micro sign or the Greek letter mu.
double unitScale(std::string_view unit, bool agentUnits) {
  if (unit == "ms") return 1;
  if (unit == "s") return 1e3;
  if (unit == "m") return 60e3;
  if (unit == "h") return 3600e3;
  if (!agentUnits) return 0;
  if (unit == "ns") return 1e-6;
  if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") return 1e-3;
  return 0;
}

std::expected<milliseconds, std::string> parse(std::string_view variable, std::string_view text, milliseconds longest,
                                               std::string_view tooLong, bool agentUnits) {
  if (text.empty() || text == "0") return milliseconds(0);
  double total = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t digits = text.find_first_not_of("0123456789.", at);
    const std::string_view number = text.substr(at, digits - at);
    // With no unit after the last number, `digits` is npos, so "1m30" fails here, before npos
    // could serve as an offset below. A sign or a unit with no number before it leaves `number`
    // empty and fails too.
    if (number.empty() || number == "." || std::ranges::count(number, '.') > 1 || digits == std::string_view::npos)
      return std::unexpected(notADuration(variable, text, agentUnits));
    size_t unitEnd = text.find_first_of("0123456789.", digits);
    if (unitEnd == std::string_view::npos) unitEnd = text.size();
    const std::string_view unit = text.substr(digits, unitEnd - digits);
    const double scale = unitScale(unit, agentUnits);
    if (scale == 0) return std::unexpected(notADuration(variable, text, agentUnits));
    // Copied because strtod needs a terminated string. "1m30s" adds 1 * 60000, then 30 * 1000:
    // 90000.
    total += std::strtod(std::string(number).c_str(), nullptr) * scale;
    at = unitEnd;
  }
  // Compared as a double, before the cast below: converting a double too large for the integer is
  // undefined.
  if (total > static_cast<double>(longest.count()) && !tooLong.empty()) return std::unexpected(std::string(tooLong));
  // This text states 168h outright, so it fits a `longest` of kLongestWait; another bound needs
  // its own `tooLong`.
  if (total > static_cast<double>(longest.count()))
    return std::unexpected(std::string(variable) + " is longer than the longest wait, 168h (7 days): \"" +
                           std::string(text) + "\"");
  // Rounding alone would turn "100us", 0.1 ms, into 0, the value that stands for none.
  if (agentUnits && total > 0 && total < 1) return milliseconds(1);
  return milliseconds(static_cast<long long>(total + 0.5));
}

}  // namespace

std::expected<milliseconds, std::string> parseDuration(std::string_view variable, std::string_view text,
                                                       milliseconds longest, std::string_view tooLong) {
  return parse(variable, text, longest, tooLong, false);
}

std::expected<milliseconds, std::string> parseAgentDuration(std::string_view variable, std::string_view text,
                                                            milliseconds longest, std::string_view tooLong) {
  return parse(variable, text, longest, tooLong, true);
}

std::expected<milliseconds, std::string> parseWait(std::string_view text) {
  return parseDuration("API_REGISTRY_WAIT", text, kLongestWait);
}

namespace {

/// The form of every line, with up to `decimals` (1 or 3) places of a second.
std::string lineText(milliseconds duration, int decimals) {
  if (duration < milliseconds(1000)) return std::to_string(duration.count()) + "ms";
  // Zero has already returned as "0ms", so it can't come out as "0h" here.
  if (duration.count() % 3'600'000 == 0) return std::to_string(duration.count() / 3'600'000) + "h";
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(duration.count()) / 1000);
  // The text always holds a decimal point, which stops the stripping of zeros: 90000 with three
  // decimals goes from "90.000" to "90." to "90".
  std::string out = text;
  while (out.ends_with('0')) out.pop_back();
  if (out.ends_with('.')) out.pop_back();
  return out + "s";
}

}  // namespace

std::string pauseText(milliseconds pause) { return lineText(pause, 1); }

std::string durationText(milliseconds duration) { return lineText(duration, 3); }

std::string agentWaitText(milliseconds wait) {
  // No fraction and no rounding: 3333 stays "3333ms", where durationText gives "3.333s".
  return wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + "s" : std::to_string(wait.count()) + "ms";
}
