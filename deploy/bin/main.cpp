// SPDX-License-Identifier: Apache-2.0
// register-service: registers this service instance with the registry agent.
// One run: settings, endpoint, template, address, document, request, outcome.

#include <curl/curl.h>

#include <string>

#include "attempts.h"
#include "host_address.h"
#include "log.h"
#include "read_file.h"
#include "registration_request.h"
#include "registration_template.h"
#include "secrets.h"
#include "settings.h"
#include "url.h"

int main() {
  guardProcess();
  const std::string addr = env("API_REGISTRY_ADDR", kDefaultRegistryHost);
  const std::string port = env("API_REGISTRY_PORT", kDefaultRegistryPort);
  const std::string regUrl = composeRegUrl(addr, port);

  ClientSettings client = clientSettingsFromEnvironment();
  Secrets secrets({settingPassword(addr), settingPassword(client.httpsProxy), client.token});
  // The endpoint as every line quotes it shows the settings in their own
  // places (a token that is also the host's name stays the host's there),
  // its password masked by its place; where that place cannot be found, the
  // endpoint is masked like any other text.
  if (const std::string shown = quotedUrl(regUrl), password = settingPassword(addr);
      password.empty() || shown.find(password) == std::string::npos)
    secrets.allow(shown);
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

  auto regData = readFile(kTemplatePath, kTemplateLimit);
  if (!regData) log.fatal(regData.error());

  const std::string ip = getIP();
  // The template becomes the document in its own memory: a large one is
  // never held twice.
  if (const auto filled = substituteMarker(*regData, ip); !filled)
    log.fatal(std::string(kTemplatePath) + ": " + filled.error());
  Bytes& strRegData = *regData;

  if (curl_global_init(CURL_GLOBAL_SSL) != CURLE_OK) log.fatal("cannot initialise libcurl");
  auto request = buildRequest(regUrl, std::move(strRegData), secrets);
  if (!request) log.fatal(request.error());
  if (const auto endpoint = checkEndpoint(regUrl, addr, port, kRegistrationPath, kRegistrationQuery); !endpoint)
    log.fatal(endpoint.error());

  const auto response = sendWithin(*request, client, secrets, *wait, [&](std::string_view line) { log.line(line); });
  if (!response) {
    log.line(response.error());
    log.fatal(response.error());
  }
  log.line("Successfully registered");
  endProcess(0);
}
