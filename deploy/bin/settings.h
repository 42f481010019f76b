// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

/// The agent's host when API_REGISTRY_ADDR is unset: the single-label name
/// under which deployments reach their local registry agent.
inline constexpr std::string_view kDefaultRegistryHost = REGISTER_DEFAULT_REGISTRY_HOST;
inline constexpr std::string_view kDefaultRegistryPort = "8501";

/// The value of environment variable `name`, or `def` when it is unset or
/// empty. A non-empty value is returned verbatim.
[[nodiscard]] std::string env(const char* name, std::string_view def);

/// The registration endpoint, composed verbatim: nothing is escaped or
/// checked here, so that a bad setting is reported by the URL parser.
[[nodiscard]] std::string composeRegUrl(std::string_view addr, std::string_view port);

/// The password in the userinfo of a URL, or of a proxy written without a
/// scheme ("user:secret@proxy:3128"); empty when there is none.
[[nodiscard]] std::string userinfoPassword(std::string_view url);

/// `url` with the password of its userinfo replaced by "***".
[[nodiscard]] std::string redactUrl(std::string_view url);
