// SPDX-License-Identifier: Apache-2.0
#include "attempts.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>

#include "tls.h"

namespace {

using Clock = std::chrono::steady_clock;

// Before the jitter, the pauses run 500, 1000, 2000, 4000 and then 5000 ms; with it, the longest
// can reach 6250 ms.
constexpr milliseconds kFirstPause{500};
constexpr milliseconds kLongestPause{5000};
// Far beyond any deployment step, and far within what the clock can count.
constexpr double kLongestWaitMs = 7 * 24 * 3600 * 1000.0;

std::string waitProblem(std::string_view text) {
  return "API_REGISTRY_WAIT is not a duration: \"" + std::string(text) +
         "\"; give a number with a unit, such as 30s, 2m or 1m30s (ms, s, m, h)";
}

}  // namespace

// Reads number and unit pairs from left to right and adds them up in milliseconds. A bare "0" is
// the one number taken without a unit.
std::expected<milliseconds, std::string> parseWait(std::string_view text) {
  if (text.empty() || text == "0") return milliseconds(0);
  double total = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t digits = text.find_first_not_of("0123456789.", at);
    const std::string_view number = text.substr(at, digits - at);
    // A number that runs to the end of the text has no unit and leaves digits at npos, so it must
    // be refused before digits is used as an index below.
    if (number.empty() || number == "." || std::ranges::count(number, '.') > 1 || digits == std::string_view::npos)
      return std::unexpected(waitProblem(text));
    size_t unitEnd = text.find_first_of("0123456789.", digits);
    if (unitEnd == std::string_view::npos) unitEnd = text.size();
    const std::string_view unit = text.substr(digits, unitEnd - digits);
    const double scale = unit == "ms" ? 1 : unit == "s" ? 1e3 : unit == "m" ? 60e3 : unit == "h" ? 3600e3 : 0;
    if (scale == 0) return std::unexpected(waitProblem(text));
    total += std::strtod(std::string(number).c_str(), nullptr) * scale;
    at = unitEnd;
  }
  if (total > kLongestWaitMs)
    return std::unexpected("API_REGISTRY_WAIT is longer than the longest wait, 168h (7 days): \"" + std::string(text) +
                           "\"");
  return milliseconds(static_cast<long long>(total + 0.5));
}

std::optional<milliseconds> nextPause(const AttemptOutcome& outcome, milliseconds wait, double jitter) {
  if (!outcome.transient || outcome.elapsed >= wait) return std::nullopt;
  const auto spread = [&](milliseconds base) {
    // Jitter of 0, 0.5 and 1 scales the base by 0.75, 1 and 1.25, so 500 ms becomes 375, 500 or
    // 625.
    return milliseconds(static_cast<long long>(static_cast<double>(base.count()) * (0.75 + 0.5 * jitter)));
  };
  milliseconds pause;
  if (outcome.retryAfter) {
    // The agent's word is a floor, and so is the first pause: an agent that
    // says 0 must not turn the wait into a storm of attempts.
    const milliseconds asked = *outcome.retryAfter;
    // When 2 s is asked, the spread gives 1500 to 2500 ms and the outer max lifts it to at least
    // 2000. When 0 is asked, the result is 375 to 625 ms.
    pause = std::max(asked, spread(std::max(asked, kFirstPause)));
  } else {
    // The cap of 4 keeps the shift small however many attempts fail. failedAttempts must be at
    // least 1, as a shift by a negative count is undefined.
    const int doublings = std::min(outcome.failedAttempts - 1, 4);
    pause = spread(std::min(kFirstPause * (1 << doublings), kLongestPause));
  }
  // The check at the top leaves a remainder above 0. With a wait of 3000 ms and 2800 elapsed, a
  // pause of 1000 is cut to 200; if the attempt after it fails, the wait is used up and the run
  // stops.
  return std::min(pause, wait - outcome.elapsed);
}

std::string pauseText(milliseconds pause) {
  if (pause < milliseconds(1000)) return std::to_string(pause.count()) + "ms";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(pause.count()) / 1000);
  std::string out = text;
  if (out.ends_with(".0")) out.resize(out.size() - 2);
  return out + "s";
}

std::expected<Response, std::string> sendWithin(const Request& request, const ClientSettings& settings,
                                                const Secrets& secrets, milliseconds wait,
                                                const std::function<void(std::string_view)>& report) {
  std::optional<ClientIdentity> identity;
  if (!settings.clientCertificate.empty()) {
    auto loaded = loadClientIdentity(settings.clientCertificate, settings.clientKey);
    if (!loaded) return std::unexpected(sendFailureText(request, loaded.error()));
    identity = std::move(*loaded);
  }
  const auto trust = readTrustFiles(settings.caFile, settings.caDir);
  if (!trust) return std::unexpected(sendFailureText(request, trust.error()));
  // Takes a pointer into identity, which therefore must stay alive and in place until the last
  // attempt.
  const Client client{settings, identity ? &*identity : nullptr, secrets, *trust};

  // Starts after the files are read, so reading them takes nothing from the wait. A steady clock
  // does not jump when the time of day is changed.
  const Clock::time_point start = Clock::now();
  std::optional<std::minstd_rand> random;  // seeded only when a pause may follow
  for (int attempt = 1;; ++attempt) {
    auto response = sendRequest(request, client);
    if (response) return *response;
    // Without a wait the first failure is final, and the random device is not touched.
    if (wait == milliseconds(0)) return std::unexpected(std::move(response.error().text));
    if (!random) random.emplace(std::random_device{}());
    const AttemptOutcome outcome{attempt, response.error().transient, response.error().retryAfter,
                                 std::chrono::duration_cast<milliseconds>(Clock::now() - start)};
    // Maps the generator's range onto 0 to 1, both ends included, as nextPause expects.
    const double jitter = static_cast<double>((*random)() - std::minstd_rand::min()) /
                          static_cast<double>(std::minstd_rand::max() - std::minstd_rand::min());
    const auto pause = nextPause(outcome, wait, jitter);
    if (!pause) return std::unexpected(std::move(response.error().text));
    report(response.error().text + "; trying again in " + pauseText(*pause));
    std::this_thread::sleep_for(*pause);
  }
}
