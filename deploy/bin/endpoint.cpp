// SPDX-License-Identifier: Apache-2.0
#include "endpoint.h"

#include "registration_request.h"
#include "settings.h"
#include "url.h"

namespace {

/// The length of `text` percent-escaped as `escape` writes it, counted in
/// pieces: a service ID of megabytes is never escaped whole in vain.
size_t escapedLength(std::string_view text, std::string (*escape)(std::string_view)) {
  size_t length = 0;
  for (size_t at = 0; at < text.size(); at += 4096) length += escape(text.substr(at, 4096)).size();
  return length;
}

/// "ns=" and "partition=" as the agent takes them beside other parameters.
std::string scopeQuery(const ServiceIdentity& service) {
  std::string query;
  if (!service.ns.empty()) query = "ns=" + queryValue(service.ns);
  if (!service.partition.empty()) {
    if (!query.empty()) query += '&';
    query.append("partition=").append(queryValue(service.partition));
  }
  return query;
}

}  // namespace

EndpointTarget registrationTarget() { return {std::string(kRegistrationPath), std::string(kRegistrationQuery)}; }

EndpointTarget deregistrationTarget(const ServiceIdentity& service) {
  return {std::string(kDeregistrationPath) + pathSegment(service.id), scopeQuery(service)};
}

EndpointTarget serviceTarget(const ServiceIdentity& service) {
  return {std::string(kServicePath) + pathSegment(service.id), scopeQuery(service)};
}

EndpointTarget checkTarget(const ServiceIdentity& service, std::string_view state, std::string_view checkId,
                           std::string_view note) {
  const std::string scope = scopeQuery(service);
  return {std::string(kCheckPath) + std::string(state) + "/" + pathSegment(checkId),
          "note=" + queryValue(note) + (scope.empty() ? "" : "&" + scope)};
}

EndpointTarget maintenanceTarget(const ServiceIdentity& service, std::string_view reason) {
  const std::string scope = scopeQuery(service);
  return {std::string(kMaintenancePath) + pathSegment(service.id),
          "enable=true&reason=" + queryValue(reason) + (scope.empty() ? "" : "&" + scope)};
}

bool deregistrationTooLong(const Agent& agent, const ServiceIdentity& service) {
  const size_t length = composeUrl(agent.addr, agent.port, kDeregistrationPath, "ns=&partition=").size() +
                        escapedLength(service.id, pathSegment) + escapedLength(service.ns, queryValue) +
                        escapedLength(service.partition, queryValue);
  return length > kLongestUrl;
}

std::expected<Endpoint, std::string> agentEndpoint(const Agent& agent, const EndpointTarget& target, Secrets& secrets) {
  std::string url = composeUrl(agent.addr, agent.port, target.path, target.query);
  // The endpoint as every line quotes it shows the settings in their own
  // places, its password masked by its place; where that place cannot be
  // found, the endpoint is masked like any other text.
  if (const std::string shown = quotedUrl(url), password = settingPassword(agent.addr);
      password.empty() || shown.find(password) == std::string::npos)
    secrets.allow(shown);

  // A setting that keeps the endpoint from parsing, or from being the
  // agent's, is named: which one to change, and how.
  const std::string hint = addressHint(agent.addr);
  auto parsed = checkUrl(url, secrets);
  if (!parsed) return std::unexpected(hint.empty() ? parsed.error() : parsed.error() + "; " + hint);
  if (const auto checked = checkEndpoint(url, *parsed, agent.addr, agent.port, target.path, target.query); !checked)
    return std::unexpected(hint.empty() ? checked.error() : "parse " + quotedEndpoint(url, agent.addr) + ": " + hint);
  return Endpoint{std::move(url), std::move(*parsed)};
}
