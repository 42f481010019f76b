// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <csignal>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/client_settings.h"
#include "process/supervision.h"

/// The agent's host when API_REGISTRY_ADDR is unset: the single-label name
/// under which deployments reach their local registry agent.
/// A setting of the build.
extern const std::string_view kDefaultRegistryHost;
inline constexpr std::string_view kDefaultRegistryPort = "8501";

/// The value of environment variable `name`, or `def` when it is unset or
/// empty. A non-empty value is returned verbatim.
[[nodiscard]] std::string env(const char* name, std::string_view def);

/// The settings as the environment gives them.
[[nodiscard]] ClientSettings clientSettingsFromEnvironment();

/// What is wrong with the optional settings, found before any connection:
/// a token that cannot go into a header, half a client identity, a server
/// name that cannot be one. The text names the variables, never the token.
[[nodiscard]] std::expected<void, std::string> checkSettings(const ClientSettings& settings);

/// API_REGISTRY_STOP_SIGNALS: signal names, with or without "SIG", in any
/// case, separated by blanks or commas; empty: TERM and INT. The failure is
/// its line: no name at all (blanks or commas alone), a name that is no
/// signal, one that cannot be caught (KILL, STOP), or one that the
/// supervisor keeps for itself.
[[nodiscard]] std::expected<StopSignals, std::string> parseStopSignals(std::string_view text);

/// What is done at a stop: by deregister-service, and by the supervisor
/// before it passes the stop on to the service.
struct StopSettings {
  std::chrono::milliseconds drain{0};  ///< API_REGISTRY_DRAIN: how long clients get to stop routing here
  bool maintenance = false;            ///< API_REGISTRY_MAINTENANCE: the service is put in maintenance first
  std::optional<std::chrono::milliseconds> grace;  ///< API_REGISTRY_STOP_GRACE: then SIGKILL; none: never
  /// API_REGISTRY_STOP_DEADLINE: the whole stop, from the stop signal to the
  /// supervisor's exit; none: the steps add up as they take. With one, the
  /// grace is the end of it that the service keeps for its own stop.
  std::optional<std::chrono::milliseconds> deadline;
  std::chrono::milliseconds timeout{5000};  ///< API_REGISTRY_STOP_TIMEOUT: the bound on the stop's requests together
  /// API_REGISTRY_STOP_SIGNALS: the signals that start the supervisor's stop.
  StopSignals signals{SIGTERM, SIGINT};
};

/// What the supervisor does while its service runs.
struct WatchSettings {
  bool on = true;  ///< API_REGISTRY_WATCH: the registration is watched
  /// API_REGISTRY_WATCH=poll, for more supervisors behind one address than
  /// the agent's per-client connection limit allows: no look is held and no
  /// connection kept (ClientSettings::closeAfterEach); the watch looks at
  /// the registration every kPollEvery, each look answered at once.
  bool poll = false;
  std::chrono::milliseconds wait{300'000};  ///< API_REGISTRY_WATCH_WAIT: how long the agent holds a look
  bool heartbeat = false;                   ///< API_REGISTRY_HEARTBEAT: the TTL checks are passed
};

/// How often the watch looks under API_REGISTRY_WATCH=poll: a lost
/// registration is found within it.
inline constexpr std::chrono::seconds kPollEvery{30};

/// The watch settings from their variables' values (empty: unset), or a
/// failure text naming the variable.
[[nodiscard]] std::expected<WatchSettings, std::string> parseWatchSettings(std::string_view on, std::string_view wait,
                                                                           std::string_view heartbeat);

/// The grace that a stop's deadline keeps for the service when
/// API_REGISTRY_STOP_GRACE is unset: enough for most services to close
/// their connections.
inline constexpr std::chrono::milliseconds kDeadlineGrace{3000};
/// The shortest and the longest stop deadline.
inline constexpr std::chrono::milliseconds kShortestStopDeadline{1000};
inline constexpr std::chrono::milliseconds kLongestStopDeadline{3'600'000};

/// The stop settings from their variables' values (empty: unset), or a
/// failure text naming the variable. A grace of 0 is unset: a service
/// killed as soon as it is told to stop has had no stop at all.
[[nodiscard]] std::expected<StopSettings, std::string> parseStopSettings(std::string_view drain,
                                                                         std::string_view maintenance,
                                                                         std::string_view grace,
                                                                         std::string_view timeout,
                                                                         std::string_view deadline = {});
