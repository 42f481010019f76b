// SPDX-License-Identifier: Apache-2.0
// register-service: registers this service instance with the registry agent.
// One run: settings, endpoint, template, address, document, request, outcome.

#include <curl/curl.h>

#include <string>

#include "attempts.h"
#include "host_address.h"
#include "log_line.h"
#include "read_file.h"
#include "registration_request.h"
#include "registration_template.h"
#include "settings.h"

int main() {
  guardProcess();
  const std::string addr = env("API_REGISTRY_ADDR", kDefaultRegistryHost);
  const std::string port = env("API_REGISTRY_PORT", kDefaultRegistryPort);
  const std::string regUrl = composeRegUrl(addr, port);

  ClientSettings client{
      .httpsProxy = env("HTTPS_PROXY", env("https_proxy", "")),
      .noProxy = env("NO_PROXY", env("no_proxy", "")),
      .caFile = env("SSL_CERT_FILE", ""),
      .caDir = env("SSL_CERT_DIR", ""),
      .token = env("API_REGISTRY_TOKEN", ""),
      .tokenFile = env("API_REGISTRY_TOKEN_FILE", ""),
      .clientCertificate = env("API_REGISTRY_CLIENT_CERT", ""),
      .clientKey = env("API_REGISTRY_CLIENT_KEY", ""),
      .tlsServerName = env("API_REGISTRY_TLS_SERVER_NAME", ""),
      .secrets = {},
  };
  client.secrets = {settingPassword(addr), settingPassword(client.httpsProxy), client.token};
  auto problem = settingsProblem(client);
  if (!problem && !client.tokenFile.empty()) problem = readTokenFile(client);
  const Log log(client.secrets);
  if (problem) log.fatal(*problem);
  const auto wait = parseWait(env("API_REGISTRY_WAIT", ""));
  if (!wait) log.fatal(wait.error());

  auto regData = readFile(kTemplatePath, kTemplateLimit);
  if (!regData) log.fatal(regData.error());

  const std::string ip = getIP();
  // The template becomes the document in its own memory: a large one is
  // never held twice.
  if (!substituteMarker(*regData, ip)) log.fatal("out of memory");
  Bytes& strRegData = *regData;

  if (curl_global_init(CURL_GLOBAL_SSL) != CURLE_OK) log.fatal("cannot initialise libcurl");
  auto request = buildRequest(regUrl, std::move(strRegData), client.secrets);
  if (!request) log.fatal(request.error());

  const auto response = sendWithin(*request, client, *wait, [&](std::string_view line) { log.line(line); });
  if (!response) {
    log.line(response.error());
    log.fatal(response.error());
  }
  log.line("Successfully registered");
  endProcess(0);
}
