// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "agent/url.h"
#include "base/secrets.h"
#include "document/json_document.h"

/// The registration endpoint's path and query on the agent.
inline constexpr std::string_view kRegistrationPath = "/v1/agent/service/register";
inline constexpr std::string_view kRegistrationQuery = "replace-existing-checks=true";

/// Where the deregistration and maintenance endpoints' paths start; the
/// service ID follows.
inline constexpr std::string_view kDeregistrationPath = "/v1/agent/service/deregister/";
inline constexpr std::string_view kMaintenancePath = "/v1/agent/service/maintenance/";
inline constexpr std::string_view kServicePath = "/v1/agent/service/";
inline constexpr std::string_view kCheckPath = "/v1/agent/check/";

/// An endpoint on the agent, composed verbatim: "https://", `addr`, ":",
/// `port`, `path` and, when not empty, "?" and `query`. Nothing is escaped
/// or checked here, so that a bad setting is reported by the URL parser.
[[nodiscard]] std::string composeUrl(std::string_view addr, std::string_view port, std::string_view path,
                                     std::string_view query);

/// What in API_REGISTRY_ADDR keeps the endpoint from parsing or from being
/// the agent's, and which setting to change: a scheme ("https://host"), a
/// port ("host:8501", which belongs in API_REGISTRY_PORT), or an IPv6
/// address without its brackets. Empty when it holds none of these.
[[nodiscard]] std::string addressHint(std::string_view addr);

/// `url` parsed, or `parse "URL": reason`. No piece of a secret is quoted
/// in the reason.
[[nodiscard]] std::expected<Target, std::string> checkUrl(const std::string& url, const Secrets& secrets);

/// Whether `url` (parsed as `target`), composed verbatim from `addr` and
/// `port`, still addresses
/// `path` with `query` on that port: a '/', '?' or '#' in either setting (or
/// an '@' in the port) moves the request elsewhere on the agent, or to
/// another host, and nothing may be sent there. The failure is
/// `parse "URL": reason`, naming the setting that holds the character.
[[nodiscard]] std::expected<void, std::string> checkEndpoint(const std::string& url,
                                                             const std::optional<Target>& target, std::string_view addr,
                                                             std::string_view port, std::string_view path,
                                                             std::string_view query);

/// Where one of the agent's endpoints is, as the settings give the agent:
/// `addr` and `port` verbatim, as the user wrote them.
struct Agent {
  std::string addr;
  std::string port;
};

/// The endpoint's path and query: the registration's, the deregistration
/// of `service`, or the maintenance mode of `service` with `reason`.
struct EndpointTarget {
  std::string path;
  std::string query;
};
[[nodiscard]] EndpointTarget registrationTarget();
[[nodiscard]] EndpointTarget deregistrationTarget(const ServiceIdentity& service);
[[nodiscard]] EndpointTarget maintenanceTarget(const ServiceIdentity& service, std::string_view reason);
/// The registration of `service` as the agent holds it, which a watch reads.
[[nodiscard]] EndpointTarget serviceTarget(const ServiceIdentity& service);
/// A TTL check of `service` set to `state` ("pass" or "fail") with `note`.
[[nodiscard]] EndpointTarget checkTarget(const ServiceIdentity& service, std::string_view state,
                                         std::string_view checkId, std::string_view note);

/// Whether the deregistration endpoint of `service` would be longer than
/// libcurl can send; its length is counted, not made.
[[nodiscard]] bool deregistrationTooLong(const Agent& agent, const ServiceIdentity& service);

/// The URL of `target` on `agent`, checked before anything is sent: it
/// parses, it has no escape that starts nothing, and it still addresses
/// that path on that port (a '/', '?', '#' or '@' in a setting moves the
/// request, and the token, elsewhere). The failure is the finished
/// `parse "URL": reason` line, with the hint that names the setting to
/// change. The endpoint as every line shows it is allowed in `secrets`, so
/// that a token that is also a word of it does not garble it.
struct Endpoint {
  std::string url;
  Target target;  ///< `url` as libcurl parsed it, once
};
[[nodiscard]] std::expected<Endpoint, std::string> agentEndpoint(const Agent& agent, const EndpointTarget& target,
                                                                 Secrets& secrets);
