// SPDX-License-Identifier: Apache-2.0
#include "agent/answers.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "base/one_line.h"

RedirectMethod redirectMethod(long status) {
  switch (status) {
    case 301:
    case 302:
    case 303:
      return RedirectMethod::kGet;
    case 307:
    case 308:
      return RedirectMethod::kSame;
    default:
      return RedirectMethod::kNone;
  }
}

bool agentBusy(long status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

bool agentAtConnectionLimit(long status, std::string_view bodyStart) {
  return status == 429 && bodyStart.find("too many concurrent connections") != std::string_view::npos;
}

std::chrono::milliseconds connectionLimitPause(double jitter) {
  constexpr std::chrono::milliseconds kShortest{5000};
  constexpr std::chrono::milliseconds kLongest{30'000};
  const double spread = std::clamp(jitter, 0.0, 1.0) * static_cast<double>((kLongest - kShortest).count());
  return kShortest + std::chrono::milliseconds(static_cast<long long>(spread));
}

std::optional<std::chrono::seconds> retryAfterSeconds(long status, std::string_view retryAfter) {
  if (status != 429 && status != 503) return std::nullopt;
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(retryAfter.data(), retryAfter.data() + retryAfter.size(), value);
  if (error != std::errc() || end != retryAfter.data() + retryAfter.size() || retryAfter.empty() || value > 86'400)
    return std::nullopt;
  return std::chrono::seconds(value);
}

namespace {

/// `text` as Go's %q writes it, for the text outside ASCII's printable
/// characters close enough: such an ID is matched by the phrase alone.
bool plainAscii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7f; });
}

}  // namespace

bool agentKnowsNoSuchService(std::string_view body, bool whole, std::string_view id) {
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) body.remove_suffix(1);
  // The service endpoint's own words name the ID unquoted.
  constexpr std::string_view kUnquoted = "unknown service ID: ";
  if (body.starts_with(kUnquoted)) {
    const std::string_view named = body.substr(kUnquoted.size());
    return named == id || (!whole && id.starts_with(named));
  }
  if (!body.starts_with("Unknown service") && !body.starts_with("No service registered with ID")) return false;
  // The phrase alone where the ID cannot be compared: one quoted in ways
  // that only Go's own quoting gives.
  if (!plainAscii(id)) return true;
  const std::string quoted = inQuotes(id);
  if (body.find(quoted) != std::string_view::npos) return true;
  // A body cut before its end still names the ID, as far as it goes.
  const size_t opening = body.find('"');
  return !whole && opening != std::string_view::npos && quoted.starts_with(body.substr(opening));
}

bool agentKnowsNoSuchCheck(long status, std::string_view body) {
  return (status == 404 && body.starts_with("Unknown check ID")) ||
         (status == 500 && body.find("does not have associated TTL") != std::string_view::npos);
}
