// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>
#include <vector>

/// The tool's write credential, which the service's environment never holds.
inline constexpr std::string_view kTokenVariable = "API_REGISTRY_TOKEN";
/// The service manager's socket: the supervisor is the unit's main process
/// and speaks for the service, whose own READY=1 would come before it is
/// registered.
inline constexpr std::string_view kNotifyVariable = "NOTIFY_SOCKET";

/// The environment that the supervisor's service starts with: the tool's
/// own, `environment` (as `environ` holds it), less what is the tool's and
/// not the service's. kTokenVariable and kNotifyVariable go; the variables
/// whose URL may carry a password (API_REGISTRY_ADDR,
/// HTTPS_PROXY, https_proxy) stay, without their userinfo, so that a
/// service that reads them still finds the host. Every other entry passes
/// unchanged, in its order.
[[nodiscard]] std::vector<std::string> serviceEnvironment(const char* const* environment);

/// `value` (a host, "ops:pw@registry", or a URL, "http://u:pw@proxy:3128")
/// without the userinfo before its host: "registry", "http://proxy:3128".
[[nodiscard]] std::string withoutUserinfo(std::string_view value);
