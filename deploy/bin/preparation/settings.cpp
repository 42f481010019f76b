// SPDX-License-Identifier: Apache-2.0
#include "preparation/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/duration.h"
#include "base/one_line.h"
#include "base/read_file.h"
#include "build_config.h"
#include "process/exec_check.h"

// Gathers the optional settings and turns their text into checked, typed values.
// clientSettingsFromEnvironment copies variables through env() without judging them, and
// checkSettings judges the copy afterwards. The parse functions read no variable themselves: they
// get the values as arguments and return either a filled struct or a failure text. Nothing here
// keeps state between calls. The checks stop at the first fault, so a user with two mistakes
// learns of them one run at a time.
const std::string_view kDefaultRegistryHost = kBuildDefaultRegistryHost;

// getenv gives null for an unset variable; that and an empty value both yield the default, so
// setting a variable to nothing is the same as not setting it. The result is a copy and does not
// change with the environment.
std::string env(const char* name, std::string_view def) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string(def);
  return value;
}

namespace {

/// A host name as DNS and certificates carry it: labels of letters, digits
/// and inner hyphens (A-labels of international names included), each of 1
/// to 63 bytes, 253 in all, with an optional final dot. Anything else a URL
/// parser could reject or rewrite, and the connection must not follow a
/// rewritten name.
bool isServerName(std::string_view name) {
  // One final dot is dropped. Of "a.." the name "a." is left, which still fails below on its empty
  // last label.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  // The bound is <= so that an empty label after a last dot is seen too. For "a.b", of size 3, the
  // labels span 0 to 1 and 2 to 3; then begin is 4 and the loop ends.
  for (size_t begin = 0; begin <= name.size();) {
    const size_t end = std::min(name.find('.', begin), name.size());
    const std::string_view label = name.substr(begin, end - begin);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    if (!std::ranges::all_of(label,
                             [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-'; }))
      return false;
    begin = end + 1;
  }
  return true;
}

}  // namespace

// HTTPS_PROXY wins over https_proxy, and httpsProxyVariable names the one that was used; with
// neither set it says https_proxy beside an empty proxy. Conflicts, such as a token and a token
// file together, are copied as they stand and left to checkSettings.
ClientSettings clientSettingsFromEnvironment() {
  return {
      .httpsProxy = env("HTTPS_PROXY", env("https_proxy", "")),
      .httpsProxyVariable = env("HTTPS_PROXY", "").empty() ? "https_proxy" : "HTTPS_PROXY",
      .noProxy = env("NO_PROXY", env("no_proxy", "")),
      .caFile = env("SSL_CERT_FILE", ""),
      .caDir = env("SSL_CERT_DIR", ""),
      .token = env("API_REGISTRY_TOKEN", ""),
      .tokenFile = env("API_REGISTRY_TOKEN_FILE", ""),
      .clientCertificate = env("API_REGISTRY_CLIENT_CERT", ""),
      .clientKey = env("API_REGISTRY_CLIENT_KEY", ""),
      .tlsServerName = env("API_REGISTRY_TLS_SERVER_NAME", ""),
      // Only whether they are set: a user who set the agent's own client's
      // variables is told which ones this tool reads.
      .agentClient = {.address = !env("CONSUL_HTTP_ADDR", "").empty(),
                      .token = !env("CONSUL_HTTP_TOKEN", "").empty() || !env("CONSUL_HTTP_TOKEN_FILE", "").empty(),
                      .trust = !env("CONSUL_CACERT", "").empty() || !env("CONSUL_CAPATH", "").empty(),
                      .certificate = !env("CONSUL_CLIENT_CERT", "").empty() || !env("CONSUL_CLIENT_KEY", "").empty()},
  };
}

// Judges only the strings in the settings: the token file and the certificate files are not opened
// here, so a path that leads nowhere passes.
std::expected<void, std::string> checkSettings(const ClientSettings& settings) {
  if (!settings.tokenFile.empty() && !settings.token.empty())
    return std::unexpected("API_REGISTRY_TOKEN and API_REGISTRY_TOKEN_FILE are both set; set one of them");
  if (holdsControl(settings.token))
    return std::unexpected("API_REGISTRY_TOKEN holds a line break or another control character");
  // The two differ in emptiness exactly when one is set alone; both set or both unset passes. If
  // the key is the empty one, the text names the certificate as the one that is set.
  if (settings.clientCertificate.empty() != settings.clientKey.empty())
    return std::unexpected(
        std::string("API_REGISTRY_CLIENT_CERT and API_REGISTRY_CLIENT_KEY must be set together; only ") +
        (settings.clientKey.empty() ? "API_REGISTRY_CLIENT_CERT" : "API_REGISTRY_CLIENT_KEY") + " is set");
  if (!settings.tlsServerName.empty() && !isServerName(settings.tlsServerName))
    return std::unexpected(
        "API_REGISTRY_TLS_SERVER_NAME is not a host name: give the name alone, as the agent's "
        "certificate carries it (client.dc1.example), without scheme, port or blanks");
  return {};
}

namespace {

/// A switch: "1" or "true" on, "0" or "false" off, empty `unset`; anything
/// else is a failure text naming `variable`.
std::expected<bool, std::string> parseSwitch(std::string_view variable, std::string_view value, bool unset) {
  // The match is exact, so "TRUE" or "yes" is a failure and is not quietly taken for off.
  if (value.empty()) return unset;
  if (value == "1" || value == "true") return true;
  if (value == "0" || value == "false") return false;
  return std::unexpected(std::string(variable) + " is neither on nor off: \"" + std::string(value) +
                         "\"; give 1 or true, 0 or false");
}

}  // namespace

std::expected<StopSignals, std::string> parseStopSignals(std::string_view text) {
  constexpr std::string_view kVariable = "API_REGISTRY_STOP_SIGNALS";
  constexpr std::string_view kSeparators = " \t,";
  if (text.empty()) return StopSignals{SIGTERM, SIGINT};
  // Without this check, separators alone, such as " , ", would skip the loop below and return a
  // set into which no signal was read.
  if (text.find_first_not_of(kSeparators) == std::string_view::npos)
    return std::unexpected(std::string(kVariable) +
                           " names no signal; give signal names such as TERM, INT or QUIT, separated by blanks or "
                           "commas, or leave it unset for TERM and INT");
  StopSignals stops;
  // Each round leaves begin at the end of a name and the step then skips the separators: "TERM,
  // INT" gives 0 to 4, then 6 to 9. A run of separators therefore yields no empty name.
  for (size_t begin = text.find_first_not_of(kSeparators); begin != std::string_view::npos;
       begin = text.find_first_not_of(kSeparators, begin)) {
    const size_t end = std::min(text.find_first_of(kSeparators, begin), text.size());
    const std::string_view given = text.substr(begin, end - begin);
    begin = end;
    const auto signal = signalNumber(given);
    if (!signal)
      return std::unexpected(std::string(kVariable) + " names no signal: " + inQuotes(given, kShownProgramBytes) +
                             "; give signal names such as TERM, INT or QUIT, separated by blanks or commas");
    if (*signal == SIGKILL || *signal == SIGSTOP)
      return std::unexpected(std::string(kVariable) + " names " + signalName(*signal) +
                             ", which no process can catch: give the signal that the service stops on");
    if (keptBySupervisor(*signal))
      return std::unexpected(std::string(kVariable) + " names " + signalName(*signal) +
                             ", which the supervisor keeps for itself: give the signal that the service stops on");
    stops.add(*signal);
  }
  return stops;
}

// An unset wait keeps the default of WatchSettings, 300 s. The heartbeat is off when unset, while
// the watch is on.
std::expected<WatchSettings, std::string> parseWatchSettings(std::string_view on, std::string_view wait,
                                                             std::string_view heartbeat) {
  WatchSettings watch;
  const auto beating = parseSwitch("API_REGISTRY_HEARTBEAT", heartbeat, false);
  if (!beating) return std::unexpected(beating.error());
  watch.heartbeat = *beating;
  // On unless switched off: a supervisor that lets its registration vanish
  // is not what anyone who chose it wants.
  watch.poll = on == "poll";
  // "poll" is a third value that parseSwitch does not know, so it is taken out first and counts as
  // on. The switch's own failure text is replaced below because it would not offer poll.
  const auto watched = watch.poll ? true : parseSwitch("API_REGISTRY_WATCH", on, true);
  if (!watched)
    return std::unexpected("API_REGISTRY_WATCH is neither on, off nor poll: \"" + std::string(on) +
                           "\"; give 1 or true, 0 or false, or poll");
  watch.on = *watched;
  if (!wait.empty()) {
    const std::string outOfBounds =
        "API_REGISTRY_WATCH_WAIT must be at least 1s and at most 10m: \"" + std::string(wait) + "\"";
    // The upper bound goes into the call and the lower one is checked after it: a parsed wait of
    // 999 ms is refused, 1000 ms is kept.
    const auto parsed = parseDuration("API_REGISTRY_WATCH_WAIT", wait, std::chrono::minutes(10), outOfBounds);
    if (!parsed) return std::unexpected(parsed.error());
    if (*parsed < std::chrono::seconds(1)) return std::unexpected(outOfBounds);
    watch.wait = *parsed;
  }
  return watch;
}

// The deadline comes last because it is weighed against the grace parsed before it. The stop
// signals are not among the arguments, so the result carries the default TERM and INT.
std::expected<StopSettings, std::string> parseStopSettings(std::string_view drain, std::string_view maintenance,
                                                           std::string_view grace, std::string_view timeout,
                                                           std::string_view deadline) {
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
    // A grace of 0 leaves the optional empty, which means no SIGKILL, unless a deadline below
    // fills in its own grace.
    if (*graced > std::chrono::milliseconds(0)) stop.grace = *graced;
  }

  if (!timeout.empty()) {
    const std::string outOfBounds =
        "API_REGISTRY_STOP_TIMEOUT must be more than 0 and at most 60s: \"" + std::string(timeout) + "\"";
    const auto bounded = parseDuration("API_REGISTRY_STOP_TIMEOUT", timeout, kLongestStopTimeout, outOfBounds);
    if (!bounded) return std::unexpected(bounded.error());
    // Unlike a grace of 0, a timeout of 0 is an error and does not count as unset.
    if (*bounded <= std::chrono::milliseconds(0)) return std::unexpected(outOfBounds);
    stop.timeout = *bounded;
  }

  if (!deadline.empty()) {
    const std::string outOfBounds =
        "API_REGISTRY_STOP_DEADLINE must be at least 1s and at most 1h: \"" + std::string(deadline) + "\"";
    const auto bounded = parseDuration("API_REGISTRY_STOP_DEADLINE", deadline, kLongestStopDeadline, outOfBounds);
    if (!bounded) return std::unexpected(bounded.error());
    if (*bounded < kShortestStopDeadline) return std::unexpected(outOfBounds);
    stop.deadline = *bounded;
    // The service's signal comes the grace before the deadline: a grace that
    // leaves nothing before it for the registry's part plans no stop.
    if (!stop.grace) stop.grace = kDeadlineGrace;
    // Equality fails too, since it leaves no time before the service's signal. With no grace
    // given, a deadline of 3 s meets the default of 3 s and is refused; one of 10 s leaves 7 s for
    // the registry's part.
    if (*stop.grace >= *stop.deadline)
      return std::unexpected("API_REGISTRY_STOP_GRACE, " + pauseText(*stop.grace) +
                             (grace.empty() ? " by default" : "") + ", does not fit API_REGISTRY_STOP_DEADLINE, " +
                             pauseText(*stop.deadline) +
                             ": the grace is the end of the deadline that the service keeps for its own stop; give "
                             "a shorter grace or a longer deadline");
  }
  return stop;
}
