// SPDX-License-Identifier: Apache-2.0
#include "agent/endpoint.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "agent/url.h"
#include "base/bounds.h"

namespace {

/// The length of `text` percent-escaped as `escape` writes it, counted in
/// pieces: a service ID of megabytes is never escaped whole in vain.
size_t escapedLength(std::string_view text, std::string (*escape)(std::string_view)) {
  size_t length = 0;
  // Pieces start at multiples of 4096 and the last may be shorter: 5000 bytes are escaped as 4096
  // and 904. The sum equals the length of the whole only if `escape` treats each byte on its own,
  // since a cut may fall inside a multi-byte character.
  for (size_t at = 0; at < text.size(); at += 4096) length += escape(text.substr(at, 4096)).size();
  return length;
}

/// "ns=" and "partition=" as the agent takes them beside other parameters.
std::string scopeQuery(const ServiceIdentity& service) {
  std::string query;
  // The result carries no leading '?' or '&', and is empty when both fields are, so callers that
  // add other parameters must supply the '&' themselves.
  if (!service.ns.empty()) query = "ns=" + queryValue(service.ns);
  if (!service.partition.empty()) {
    if (!query.empty()) query += '&';
    query.append("partition=").append(queryValue(service.partition));
  }
  return query;
}

}  // namespace

std::string composeUrl(std::string_view addr, std::string_view port, std::string_view path, std::string_view query) {
  std::string url = "https://";
  url += addr;
  url += ':';
  url += port;
  url += path;
  if (!query.empty()) {
    url += '?';
    url += query;
  }
  return url;
}

std::string addressHint(std::string_view addr) {
  // The scheme is tested first, since its colon would otherwise be counted below as a port's. The
  // message quotes the address only as far as "://", so a password that follows is not shown.
  if (const size_t scheme = addr.find("://"); scheme != std::string_view::npos)
    return "API_REGISTRY_ADDR holds a scheme (\"" + std::string(addr.substr(0, scheme + 3)) +
           "\"): give the host alone";
  // Without an '@', rfind gives npos, and npos + 1 wraps to 0, which keeps the whole address. The
  // last '@' is taken so that one inside a password is skipped too.
  std::string_view host = addr.substr(addr.rfind('@') + 1);  // past any user:password@
  // Colons inside brackets belong to the address and must not be counted.
  if (host.starts_with('[')) return {};
  const auto colons = std::ranges::count(host, ':');
  // "fe80::1" has two colons and lands here, "host:8501" has one and is reported as a port below.
  if (colons >= 2)
    return "API_REGISTRY_ADDR holds an IPv6 address without brackets: write it as [" + std::string(host) + "]";
  if (colons == 1) return "API_REGISTRY_ADDR holds a port: give the host alone, and the port in API_REGISTRY_PORT";
  return {};
}

std::expected<Target, std::string> checkUrl(const std::string& regUrl, const Secrets& secrets) {
  const auto parseFailure = [&](std::string_view reason) {
    return std::unexpected("parse " + quotedUrl(regUrl) + ": " + std::string(reason));
  };
  auto target = parseUrl(regUrl);
  if (!target) return parseFailure(target.error());
  if (const auto at = badEscape(regUrl)) {
    // Fewer than three characters are left when the escape is cut off by the end of the URL, so
    // the range tested against the secrets uses the actual size.
    const std::string escape = regUrl.substr(*at, 3);
    // Never quote a piece of a password.
    if (secrets.touches(regUrl, *at, *at + escape.size())) return parseFailure("invalid URL escape in the password");
    return parseFailure("invalid URL escape \"" + escape + "\"");
  }
  return target;
}

std::expected<void, std::string> checkEndpoint(const std::string& url, const std::optional<Target>& target,
                                               std::string_view addr, std::string_view port, std::string_view path,
                                               std::string_view query) {
  // Gives a value only when the whole text is digits that fit, so "8501" and "08501" compare equal
  // while "80@other" gives none.
  const auto number = [](std::string_view text) {
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? std::optional(value) : std::nullopt;
  };
  // An address "host/x" pushes ":8501" and the real path into a longer path, and "host#" turns
  // them into a fragment. A port "80@other" leaves path and query intact but changes the host; it
  // is caught because it is no number, unlike the port in effect.
  if (target && target->path == path && target->query == query && !target->fragment &&
      number(effectivePort(*target)) == number(port))
    return {};

  std::string endpoint(path);
  if (!query.empty()) endpoint.append("?").append(query);
  std::string reason;
  // Only the first offending setting is reported, and only the one character is quoted, never the
  // value around it.
  const auto holds = [&](const char* name, std::string_view value, std::string_view characters, const char* give) {
    const size_t at = value.find_first_of(characters);
    if (at == std::string_view::npos || !reason.empty()) return;
    reason = std::string(name) + " holds a \"" + value[at] + "\", so the URL is not the agent's " + endpoint +
             "; give " + give + " alone";
  };
  // An '@' is not listed for the address, where it may end a user:password; in the port it would
  // turn what stands before it into credentials.
  holds("API_REGISTRY_ADDR", addr, "/?#", "the host");
  holds("API_REGISTRY_PORT", port, "/?#@", "the port number");
  if (reason.empty()) reason = "not the agent's " + endpoint;
  return std::unexpected("parse " + quotedEndpoint(url, addr) + ": " + reason);
}

EndpointTarget registrationTarget() { return {std::string(kRegistrationPath), std::string(kRegistrationQuery)}; }

EndpointTarget deregistrationTarget(const ServiceIdentity& service) {
  return {std::string(kDeregistrationPath) + pathSegment(service.id), scopeQuery(service)};
}

EndpointTarget serviceTarget(const ServiceIdentity& service) {
  return {std::string(kServicePath) + pathSegment(service.id), scopeQuery(service)};
}

EndpointTarget checkTarget(const ServiceIdentity& service, std::string_view state, std::string_view checkId,
                           std::string_view note) {
  // `service.id` plays no part here: the check is addressed by `checkId` alone, within the
  // service's scope.
  const std::string scope = scopeQuery(service);
  // `state` goes into the path unescaped, so callers must pass a plain word. "note=" is written
  // even for an empty note, so a scope can follow with '&'.
  return {std::string(kCheckPath) + std::string(state) + "/" + pathSegment(checkId),
          "note=" + queryValue(note) + (scope.empty() ? "" : "&" + scope)};
}

EndpointTarget maintenanceTarget(const ServiceIdentity& service, std::string_view reason) {
  const std::string scope = scopeQuery(service);
  return {std::string(kMaintenancePath) + pathSegment(service.id),
          "enable=true&reason=" + queryValue(reason) + (scope.empty() ? "" : "&" + scope)};
}

bool deregistrationTooLong(const Agent& agent, const ServiceIdentity& service) {
  // Both parameter names are counted even when their values are empty, so the count is never short
  // and at most 15 characters over ("?ns=&partition="). It must follow any change to the URL that
  // deregistrationTarget and composeUrl build.
  const size_t length = composeUrl(agent.addr, agent.port, kDeregistrationPath, "ns=&partition=").size() +
                        escapedLength(service.id, pathSegment) + escapedLength(service.ns, queryValue) +
                        escapedLength(service.partition, queryValue);
  return length > kLongestUrl;
}

std::expected<Endpoint, std::string> agentEndpoint(const Agent& agent, const EndpointTarget& target, Secrets& secrets) {
  // The allowance below is made before the checks, so it also covers the failure lines and remains
  // in `secrets` when this returns an error.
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
  // Here the hint replaces checkEndpoint's reason instead of following it: for an address with a
  // scheme, that reason would only name a stray '/'.
  if (const auto checked = checkEndpoint(url, *parsed, agent.addr, agent.port, target.path, target.query); !checked)
    return std::unexpected(hint.empty() ? checked.error() : "parse " + quotedEndpoint(url, agent.addr) + ": " + hint);
  // Both values are moved only now, after the checks have read them.
  return Endpoint{std::move(url), std::move(*parsed)};
}
