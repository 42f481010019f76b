// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "agent/client_settings.h"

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

/// The token in the file at `path` (API_REGISTRY_TOKEN_FILE): its content
/// without blanks and line ends at either end, or a failure text naming the
/// variable, never the token.
[[nodiscard]] std::expected<std::string, std::string> readTokenFile(const std::string& path);
