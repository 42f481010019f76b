// SPDX-License-Identifier: Apache-2.0
// register-service: registers this service instance with the registry agent.
// One run: settings, endpoint, template, address, document, request, outcome.

#include <curl/curl.h>

#include <string>
#include <vector>

#include "host_address.h"
#include "log_line.h"
#include "read_file.h"
#include "registration_request.h"
#include "registration_template.h"
#include "settings.h"

int main() {
  const std::string addr = env("API_REGISTRY_ADDR", kDefaultRegistryHost);
  const std::string port = env("API_REGISTRY_PORT", kDefaultRegistryPort);
  const std::string regUrl = composeRegUrl(addr, port);

  const ClientSettings client{
      .httpsProxy = env("HTTPS_PROXY", env("https_proxy", "")),
      .noProxy = env("NO_PROXY", env("no_proxy", "")),
      .caFile = env("SSL_CERT_FILE", ""),
      .caDir = env("SSL_CERT_DIR", ""),
      .token = env("API_REGISTRY_TOKEN", ""),
      .clientCertificate = env("API_REGISTRY_CLIENT_CERT", ""),
      .clientKey = env("API_REGISTRY_CLIENT_KEY", ""),
  };
  const Log log({userinfoPassword(regUrl), userinfoPassword(client.httpsProxy), client.token});
  if (const auto problem = settingsProblem(client)) log.fatal(*problem);

  const auto regData = readFile(kTemplatePath);
  if (!regData) log.fatal(regData.error());

  const std::string ip = getIP();
  std::string strRegData = substituteMarker(*regData, ip);

  if (curl_global_init(CURL_GLOBAL_SSL) != CURLE_OK) log.fatal("cannot initialise libcurl");
  auto request = buildRequest(regUrl, std::move(strRegData));
  if (!request) log.fatal(request.error());

  const auto response = sendRequest(*request, client);
  if (!response) {
    log.line(response.error());
    log.fatal(response.error());
  }
  log.line("Successfully registered");
  endProcess(0);
}
