// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <csignal>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// A duration setting: one or more decimal numbers, each with a unit (ms,
/// s, m, h), as in "30s", "1m30s" or "1.5s"; "0" and "" are none. Anything
/// else, or more than `longest`, is a failure text naming `variable`; past
/// `longest`, `tooLong` when it is given.
[[nodiscard]] std::expected<std::chrono::milliseconds, std::string> parseDuration(std::string_view variable,
                                                                                  std::string_view text,
                                                                                  std::chrono::milliseconds longest,
                                                                                  std::string_view tooLong = {});

/// API_REGISTRY_WAIT: how long to try again while the agent is not ready;
/// none means a single attempt. At most 7 days (168h).
[[nodiscard]] std::expected<std::chrono::milliseconds, std::string> parseWait(std::string_view text);

/// "500ms", "2s", "1.5s".
[[nodiscard]] std::string pauseText(std::chrono::milliseconds pause);

/// What is done at a stop: by deregister-service, and by the supervisor
/// before it passes the stop on to the service.
struct StopSettings {
  std::chrono::milliseconds drain{0};  ///< API_REGISTRY_DRAIN: how long clients get to stop routing here
  bool maintenance = false;            ///< API_REGISTRY_MAINTENANCE: the service is put in maintenance first
  std::optional<std::chrono::milliseconds> grace;  ///< API_REGISTRY_STOP_GRACE: then SIGKILL; none: never
  std::chrono::milliseconds timeout{5000};  ///< API_REGISTRY_STOP_TIMEOUT: the bound on the stop's requests together
  /// API_REGISTRY_STOP_SIGNALS: the signals that start the supervisor's stop.
  std::vector<int> signals{SIGTERM, SIGINT};
};

/// What the supervisor does while its service runs.
struct WatchSettings {
  bool on = true;                           ///< API_REGISTRY_WATCH: the registration is watched
  std::chrono::milliseconds wait{300'000};  ///< API_REGISTRY_WATCH_WAIT: how long the agent holds a look
  bool heartbeat = false;                   ///< API_REGISTRY_HEARTBEAT: the TTL checks are passed
};

/// The watch settings from their variables' values (empty: unset), or a
/// failure text naming the variable.
[[nodiscard]] std::expected<WatchSettings, std::string> parseWatchSettings(std::string_view on, std::string_view wait,
                                                                           std::string_view heartbeat);

/// The stop settings from their variables' values (empty: unset), or a
/// failure text naming the variable.
[[nodiscard]] std::expected<StopSettings, std::string> parseStopSettings(std::string_view drain,
                                                                         std::string_view maintenance,
                                                                         std::string_view grace,
                                                                         std::string_view timeout);
