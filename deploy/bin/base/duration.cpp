// SPDX-License-Identifier: Apache-2.0
#include "base/duration.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

using std::chrono::milliseconds;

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
    if (number.empty() || number == "." || std::ranges::count(number, '.') > 1 || digits == std::string_view::npos)
      return std::unexpected(notADuration(variable, text, agentUnits));
    size_t unitEnd = text.find_first_of("0123456789.", digits);
    if (unitEnd == std::string_view::npos) unitEnd = text.size();
    const std::string_view unit = text.substr(digits, unitEnd - digits);
    const double scale = unitScale(unit, agentUnits);
    if (scale == 0) return std::unexpected(notADuration(variable, text, agentUnits));
    total += std::strtod(std::string(number).c_str(), nullptr) * scale;
    at = unitEnd;
  }
  if (total > static_cast<double>(longest.count()) && !tooLong.empty()) return std::unexpected(std::string(tooLong));
  if (total > static_cast<double>(longest.count()))
    return std::unexpected(std::string(variable) + " is longer than the longest wait, 168h (7 days): \"" +
                           std::string(text) + "\"");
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

std::string pauseText(milliseconds pause) {
  if (pause < milliseconds(1000)) return std::to_string(pause.count()) + "ms";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(pause.count()) / 1000);
  std::string out = text;
  if (out.ends_with(".0")) out.resize(out.size() - 2);
  return out + "s";
}

std::string durationText(milliseconds duration) {
  if (duration < milliseconds(1000)) return std::to_string(duration.count()) + "ms";
  long long rest = duration.count();
  std::string out;
  if (const long long hours = rest / 3'600'000; hours > 0) out += std::to_string(hours) + "h";
  rest %= 3'600'000;
  if (const long long minutes = rest / 60'000; minutes > 0) out += std::to_string(minutes) + "m";
  rest %= 60'000;
  if (rest > 0) {
    out += std::to_string(rest / 1000);
    if (rest % 1000 != 0) {
      char fraction[8];
      std::snprintf(fraction, sizeof fraction, ".%03lld", rest % 1000);
      std::string digits = fraction;
      while (digits.ends_with('0')) digits.pop_back();
      out += digits;
    }
    out += "s";
  }
  return out;
}
