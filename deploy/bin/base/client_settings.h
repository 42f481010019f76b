// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

/// Which of the agent's own client's variables are set: only named where
/// they would explain a failure (a user who set them is told which of this
/// tool's to set), never read.
struct AgentClientVariables {
  bool address = false;      ///< CONSUL_HTTP_ADDR
  bool token = false;        ///< CONSUL_HTTP_TOKEN or CONSUL_HTTP_TOKEN_FILE
  bool trust = false;        ///< CONSUL_CACERT or CONSUL_CAPATH
  bool certificate = false;  ///< CONSUL_CLIENT_CERT or CONSUL_CLIENT_KEY
};

/// What the transfer takes from the environment: plain data, which the
/// preparation fills (preparation/settings) and the agent's requests read.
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
  /// Each request opens its own connection and closes it after its answer
  /// (API_REGISTRY_WATCH=poll): nothing is held open at the agent between them.
  bool closeAfterEach = false;
  AgentClientVariables agentClient;  ///< the agent's own client's variables that are set
};
