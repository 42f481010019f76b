// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <expected>
#include <string>
#include <string_view>

/// The agent's host when API_REGISTRY_ADDR is unset: the single-label name
/// under which deployments reach their local registry agent.
/// A setting of the build.
extern const std::string_view kDefaultRegistryHost;
inline constexpr std::string_view kDefaultRegistryPort = "8501";

/// The value of environment variable `name`, or `def` when it is unset or
/// empty. A non-empty value is returned verbatim.
[[nodiscard]] std::string env(const char* name, std::string_view def);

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
/// The registration endpoint.
[[nodiscard]] std::string composeRegUrl(std::string_view addr, std::string_view port);

/// What in API_REGISTRY_ADDR keeps the endpoint from parsing or from being
/// the agent's, and which setting to change: a scheme ("https://host"), a
/// port ("host:8501", which belongs in API_REGISTRY_PORT), or an IPv6
/// address without its brackets. Empty when it holds none of these.
[[nodiscard]] std::string addressHint(std::string_view addr);

/// Which of the agent's own client's variables are set: only named where
/// they would explain a failure (a user who set them is told which of this
/// tool's to set), never read.
struct AgentClientVariables {
  bool address = false;      ///< CONSUL_HTTP_ADDR
  bool token = false;        ///< CONSUL_HTTP_TOKEN or CONSUL_HTTP_TOKEN_FILE
  bool trust = false;        ///< CONSUL_CACERT or CONSUL_CAPATH
  bool certificate = false;  ///< CONSUL_CLIENT_CERT or CONSUL_CLIENT_KEY
};

/// What the transfer takes from the environment; `main` reads the variables.
struct ClientSettings {
  std::string httpsProxy;            ///< HTTPS_PROXY, else https_proxy; empty: none
  std::string httpsProxyVariable;    ///< which of the two named it
  std::string noProxy;               ///< NO_PROXY, else no_proxy
  std::string caFile;                ///< SSL_CERT_FILE
  std::string caDir;                 ///< SSL_CERT_DIR
  std::string token;                 ///< API_REGISTRY_TOKEN, sent as X-Consul-Token
  std::string tokenFile;             ///< API_REGISTRY_TOKEN_FILE, read into `token`
  std::string clientCertificate;     ///< API_REGISTRY_CLIENT_CERT, a PEM file
  std::string clientKey;             ///< API_REGISTRY_CLIENT_KEY, a PEM file
  std::string tlsServerName;         ///< API_REGISTRY_TLS_SERVER_NAME: the agent's name in its certificate
  bool defaultRegistryHost = false;  ///< API_REGISTRY_ADDR is unset: the agent is the default host
  AgentClientVariables agentClient;  ///< the agent's own client's variables that are set
};

/// The settings as the environment gives them.
[[nodiscard]] ClientSettings clientSettingsFromEnvironment();

/// What is wrong with the optional settings, found before any connection:
/// a token that cannot go into a header, half a client identity, a server
/// name that cannot be one. The text names the variables, never the token.
[[nodiscard]] std::expected<void, std::string> checkSettings(const ClientSettings& settings);

/// The token in the file at `path` (API_REGISTRY_TOKEN_FILE): its content
/// without blanks and line ends at either end, or a failure text naming the
/// variable, never the token.
[[nodiscard]] std::expected<std::string, std::string> readTokenFile(const std::string& path);
