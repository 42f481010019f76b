// SPDX-License-Identifier: Apache-2.0
// register-service: registers this service instance with the registry agent;
// run as deregister-service, removes that registration again.
// One run: settings, template, address, document, request, outcome.

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "attempts.h"
#include "host_address.h"
#include "ip_from.h"
#include "log.h"
#include "one_line.h"
#include "read_file.h"
#include "registration_request.h"
#include "registration_template.h"
#include "secrets.h"
#include "service_id.h"
#include "settings.h"
#include "url.h"

namespace {

/// Only the exact name deregister-service (the last part of the name the
/// tool was run under) deregisters; any other name, a renamed copy
/// included, registers.
bool runAsDeregistration(const char* invokedAs) {
  const std::string_view name = invokedAs == nullptr ? "" : invokedAs;
  return name.substr(name.rfind('/') + 1) == "deregister-service";
}

/// The endpoint as every line quotes it shows the settings in their own
/// places (a token that is also the host's name stays the host's there), its
/// password masked by its place; where that place cannot be found, the
/// endpoint is masked like any other text.
void shelterEndpoint(Secrets& secrets, const std::string& url, const std::string& addr) {
  if (const std::string shown = quotedUrl(url), password = settingPassword(addr);
      password.empty() || shown.find(password) == std::string::npos)
    secrets.allow(shown);
}

/// The length of `text` percent-escaped as `escape` writes it, counted
/// before it is made: a service ID of megabytes is never escaped in vain.
size_t escapedLength(std::string_view text, std::string (*escape)(std::string_view)) {
  size_t length = 0;
  for (size_t at = 0; at < text.size(); at += 4096) length += escape(text.substr(at, 4096)).size();
  return length;
}

/// The path and the query of `service`'s deregistration endpoint.
std::pair<std::string, std::string> deregistrationEndpoint(const ServiceIdentity& service) {
  std::string query;
  if (!service.ns.empty()) query = "ns=" + queryValue(service.ns);
  if (!service.partition.empty()) query += (query.empty() ? "" : "&") + ("partition=" + queryValue(service.partition));
  return {std::string(kDeregistrationPath) + pathSegment(service.id), query};
}

}  // namespace

int main(int /*argc*/, char** argv) {
  guardProcess();
  const bool deregistration = runAsDeregistration(argv[0]);
  const std::string addr = env("API_REGISTRY_ADDR", kDefaultRegistryHost);
  const std::string port = env("API_REGISTRY_PORT", kDefaultRegistryPort);
  const std::string regUrl = composeRegUrl(addr, port);

  ClientSettings client = clientSettingsFromEnvironment();
  client.defaultRegistryHost = env("API_REGISTRY_ADDR", "").empty();
  Secrets secrets({client.token});
  secrets.addPassword(settingUser(addr), settingPassword(addr));
  secrets.addPassword(settingUser(client.httpsProxy), settingPassword(client.httpsProxy));
  if (!deregistration) shelterEndpoint(secrets, regUrl, addr);
  const Log log(secrets);
  if (const auto checked = checkSettings(client); !checked) log.fatal(checked.error());
  if (!client.tokenFile.empty()) {
    auto token = readTokenFile(client.tokenFile);
    if (!token) log.fatal(token.error());
    client.token = std::move(*token);
    secrets.add(client.token);
  }
  const auto wait = parseWait(env("API_REGISTRY_WAIT", ""));
  if (!wait) log.fatal(wait.error());
  std::optional<AddressSource> addressSource;  // none: the name service's address
  if (const std::string value = env("API_REGISTRY_IP_FROM", ""); !value.empty()) {
    auto source = parseAddressSource(value);
    if (!source) log.fatal(source.error());
    addressSource = std::move(*source);
  }

  auto regData = readFile(kTemplatePath, kTemplateLimit);
  if (!regData) log.fatal(regData.error());

  std::string ip;
  if (addressSource) {
    auto chosen = chooseAddress(*addressSource, machineInterfaces());
    if (!chosen) log.fatal(chosen.error());
    ip = std::move(*chosen);
  } else {
    ip = getIP();
  }
  // The template becomes the document in its own memory: a large one is
  // never held twice.
  // A registration says so when the address it fills in is probably not one
  // that the agent's clients can reach; the line waits until a request is
  // about to go.
  std::string doubt;
  if (!deregistration && !addressSource) doubt = doubtfulAddress(ip);
  if (!doubt.empty() && regData->view().find(kAddressMarker) == std::string_view::npos) doubt.clear();
  if (const auto filled = substituteMarker(*regData, ip); !filled)
    log.fatal(std::string(kTemplatePath) + ": " + filled.error());
  Bytes& strRegData = *regData;

  // A registration PUTs the document to the registration endpoint; a
  // deregistration PUTs nothing to the endpoint of the service it names.
  std::string url = regUrl;
  std::string serviceId;
  std::string path(kRegistrationPath);
  std::string query(kRegistrationQuery);
  if (deregistration) {
    auto service = serviceIdentity(strRegData.view());
    if (!service) log.fatal(std::string(kTemplatePath) + ": " + secrets.excerpt(service.error(), 400));
    strRegData = Bytes();
    const size_t length = composeUrl(addr, port, kDeregistrationPath, "ns=&partition=").size() +
                          escapedLength(service->id, pathSegment) + escapedLength(service->ns, queryValue) +
                          escapedLength(service->partition, queryValue);
    if (length > kLongestUrl) log.fatal(std::string(kTemplatePath) + ": " + endpointTooLong());
    std::tie(path, query) = deregistrationEndpoint(*service);
    serviceId = std::move(service->id);
    url = composeUrl(addr, port, path, query);
    shelterEndpoint(secrets, url, addr);
  }

  if (curl_global_init(CURL_GLOBAL_SSL) != CURLE_OK) log.fatal("cannot initialise libcurl");
  // A setting that keeps the endpoint from parsing, or from being the
  // agent's, is named: which one to change, and how.
  const std::string hint = addressHint(addr);
  auto request = buildRequest(url, std::move(strRegData), secrets);
  if (!request) log.fatal(hint.empty() ? request.error() : request.error() + "; " + hint);
  if (const auto endpoint = checkEndpoint(url, addr, port, path, query); !endpoint)
    log.fatal(hint.empty() ? endpoint.error() : "parse " + quotedEndpoint(url, addr) + ": " + hint);
  request->deregistration = deregistration;
  request->serviceId = serviceId;

  if (!doubt.empty()) log.line(doubt);

  const auto response = sendWithin(*request, client, secrets, *wait, [&](std::string_view line) { log.line(line); });
  if (!response) {
    log.line(response.error());
    log.fatal(response.error());
  }
  if (!deregistration)
    log.line("Successfully registered");
  else if (response->status == 404)
    // The agent knows no such service: the state that a stop wants.
    log.line("Service " + inQuotes(serviceId) + " was not registered");
  else
    log.line("Successfully deregistered");
  endProcess(0);
}
