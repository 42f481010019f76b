// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <expected>
#include <optional>
#include <string>

/// What the transfer takes from the environment; `main` reads the variables.
struct ClientSettings {
  std::string httpsProxy;         ///< HTTPS_PROXY, else https_proxy; empty: none
  std::string noProxy;            ///< NO_PROXY, else no_proxy
  std::string caFile;             ///< SSL_CERT_FILE
  std::string caDir;              ///< SSL_CERT_DIR
  std::string token;              ///< API_REGISTRY_TOKEN, sent as X-Consul-Token
  std::string clientCertificate;  ///< API_REGISTRY_CLIENT_CERT, a PEM file
  std::string clientKey;          ///< API_REGISTRY_CLIENT_KEY, a PEM file
};

/// What is wrong with the optional settings, found before any connection:
/// a token that cannot go into a header, or half a client identity. The text
/// names the variables, never the token.
[[nodiscard]] std::optional<std::string> settingsProblem(const ClientSettings& settings);

/// A registration ready to send: an endpoint that parses, and the document.
struct Request {
  std::string url;
  std::string body;
};

struct Response {
  long status = 0;
};

/// The request, or `parse "URL": reason` when the endpoint does not parse.
[[nodiscard]] std::expected<Request, std::string> buildRequest(std::string regUrl, std::string strRegData);

/// One PUT of the document, redirects followed, ending as soon as the final
/// answer's head arrives. Only a 2xx answer is a response; every other
/// outcome is a failure text `Put "URL": cause`.
[[nodiscard]] std::expected<Response, std::string> sendRequest(const Request& request, const ClientSettings& settings);
