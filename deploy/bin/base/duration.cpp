// SPDX-License-Identifier: Apache-2.0
#include "base/duration.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

using std::chrono::milliseconds;

// Far beyond any deployment step, and far within what the clock can count.
constexpr milliseconds kLongestWait{7LL * 24 * 3600 * 1000};
constexpr milliseconds kLongestStopTimeout{60'000};

std::string notADuration(std::string_view variable, std::string_view text) {
  return std::string(variable) + " is not a duration: \"" + std::string(text) +
         "\"; give a number with a unit, such as 30s, 2m or 1m30s (ms, s, m, h)";
}

}  // namespace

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
    if (scale == 0) return std::unexpected(notADuration(variable, text));
    total += std::strtod(std::string(number).c_str(), nullptr) * scale;
    at = unitEnd;
  }
  if (total > static_cast<double>(longest.count()) && !tooLong.empty()) return std::unexpected(std::string(tooLong));
  if (total > static_cast<double>(longest.count()))
    return std::unexpected(std::string(variable) + " is longer than the longest wait, 168h (7 days): \"" +
                           std::string(text) + "\"");
  return milliseconds(static_cast<long long>(total + 0.5));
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

namespace {

/// A switch: "1" or "true" on, "0" or "false" off, empty `unset`; anything
/// else is a failure text naming `variable`.
std::expected<bool, std::string> parseSwitch(std::string_view variable, std::string_view value, bool unset) {
  if (value.empty()) return unset;
  if (value == "1" || value == "true") return true;
  if (value == "0" || value == "false") return false;
  return std::unexpected(std::string(variable) + " is neither on nor off: \"" + std::string(value) +
                         "\"; give 1 or true, 0 or false");
}

}  // namespace

std::expected<WatchSettings, std::string> parseWatchSettings(std::string_view on, std::string_view wait,
                                                             std::string_view heartbeat) {
  WatchSettings watch;
  const auto beating = parseSwitch("API_REGISTRY_HEARTBEAT", heartbeat, false);
  if (!beating) return std::unexpected(beating.error());
  watch.heartbeat = *beating;
  // On unless switched off: a supervisor that lets its registration vanish
  // is not what anyone who chose it wants.
  const auto watched = parseSwitch("API_REGISTRY_WATCH", on, true);
  if (!watched) return std::unexpected(watched.error());
  watch.on = *watched;
  if (!wait.empty()) {
    const std::string outOfBounds =
        "API_REGISTRY_WATCH_WAIT must be at least 1s and at most 10m: \"" + std::string(wait) + "\"";
    const auto parsed = parseDuration("API_REGISTRY_WATCH_WAIT", wait, std::chrono::minutes(10), outOfBounds);
    if (!parsed) return std::unexpected(parsed.error());
    if (*parsed < std::chrono::seconds(1)) return std::unexpected(outOfBounds);
    watch.wait = *parsed;
  }
  return watch;
}

std::expected<StopSettings, std::string> parseStopSettings(std::string_view drain, std::string_view maintenance,
                                                           std::string_view grace, std::string_view timeout) {
  StopSettings stop;
  const auto drained = parseDuration("API_REGISTRY_DRAIN", drain, kLongestWait);
  if (!drained) return std::unexpected(drained.error());
  stop.drain = *drained;

  const auto maintained = parseSwitch("API_REGISTRY_MAINTENANCE", maintenance, false);
  if (!maintained) return std::unexpected(maintained.error());
  stop.maintenance = *maintained;

  if (!grace.empty()) {
    const auto graced = parseDuration("API_REGISTRY_STOP_GRACE", grace, kLongestWait);
    if (!graced) return std::unexpected(graced.error());
    stop.grace = *graced;
  }

  if (!timeout.empty()) {
    const std::string outOfBounds =
        "API_REGISTRY_STOP_TIMEOUT must be more than 0 and at most 60s: \"" + std::string(timeout) + "\"";
    const auto bounded = parseDuration("API_REGISTRY_STOP_TIMEOUT", timeout, kLongestStopTimeout, outOfBounds);
    if (!bounded) return std::unexpected(bounded.error());
    if (*bounded <= milliseconds(0)) return std::unexpected(outOfBounds);
    stop.timeout = *bounded;
  }
  return stop;
}
