// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "json_document.h"
#include "secrets.h"
#include "url.h"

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
