// SPDX-License-Identifier: Apache-2.0
#include "base/duration.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

using std::chrono::milliseconds;

std::string notADuration(std::string_view variable, std::string_view text) {
  return std::string(variable) + " is not a duration: \"" + std::string(text) +
         "\"; give a number with a unit, such as 30s, 2m or 1m30s (ms, s, m, h)";
}

}  // namespace

// Adds up number and unit pairs in milliseconds: "1m30s" gives 60000 + 30000 = 90000. A sum equal
// to `longest` is still accepted.
std::expected<milliseconds, std::string> parseDuration(std::string_view variable, std::string_view text,
                                                       milliseconds longest, std::string_view tooLong) {
  if (text.empty() || text == "0") return milliseconds(0);
  double total = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t digits = text.find_first_not_of("0123456789.", at);
    const std::string_view number = text.substr(at, digits - at);
    if (number.empty() || number == "." || std::ranges::count(number, '.') > 1 || digits == std::string_view::npos)
      return std::unexpected(notADuration(variable, text));
    size_t unitEnd = text.find_first_of("0123456789.", digits);
    if (unitEnd == std::string_view::npos) unitEnd = text.size();
    const std::string_view unit = text.substr(digits, unitEnd - digits);
    const double scale = unit == "ms" ? 1 : unit == "s" ? 1e3 : unit == "m" ? 60e3 : unit == "h" ? 3600e3 : 0;
    // A scale of 0 marks an unknown unit. The match is exact, so "S" or a unit with a blank before
    // it fails.
    if (scale == 0) return std::unexpected(notADuration(variable, text));
    total += std::strtod(std::string(number).c_str(), nullptr) * scale;
    at = unitEnd;
  }
  // The limit is checked before the cast below, since a double too large for long long, infinity
  // included, has no defined conversion.
  if (total > static_cast<double>(longest.count()) && !tooLong.empty()) return std::unexpected(std::string(tooLong));
  // This text names 168h whatever `longest` is, so a caller with another limit needs to pass
  // `tooLong`.
  if (total > static_cast<double>(longest.count()))
    return std::unexpected(std::string(variable) + " is longer than the longest wait, 168h (7 days): \"" +
                           std::string(text) + "\"");
  // Rounds to the nearest millisecond: "0.4ms" becomes 0 and "0.5ms" becomes 1.
  return milliseconds(static_cast<long long>(total + 0.5));
}

std::expected<milliseconds, std::string> parseWait(std::string_view text) {
  return parseDuration("API_REGISTRY_WAIT", text, kLongestWait);
}

std::string pauseText(milliseconds pause) {
  if (pause < milliseconds(1000)) return std::to_string(pause.count()) + "ms";
  char text[32];
  // One decimal is kept, rounded, so 1500 ms gives "1.5s", while 2000 and 2040 ms both give "2s".
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(pause.count()) / 1000);
  std::string out = text;
  if (out.ends_with(".0")) out.resize(out.size() - 2);
  return out + "s";
}
