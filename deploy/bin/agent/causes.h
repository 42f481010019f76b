// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agent/failure.h"
#include "base/bounds.h"
#include "base/client_settings.h"
#include "base/secrets.h"

// The causes that a failure line gives, in words that say what to change.

/// How a hop ended without an answer (no final head arrived), as libcurl
/// and the TLS layer saw it.
struct HopEnd {
  CURLcode result = CURLE_OK;
  long osError = 0;
  std::string_view errorBuffer{};  ///< the transfer's CURLOPT_ERRORBUFFER
  long lastStatus = 0;             ///< of the last head that came, interim ones included
  long proxyStatus = 0;            ///< the proxy's answer to CONNECT; 0: none
  std::string_view peerAlert{};    ///< a fatal TLS alert that the peer sent, in words
  // What the handshake saw.
  bool handshakeCut = false;           ///< the agent's TLS handshake had started and was not done
  bool certificateRequested = false;   ///< the peer asked for a client certificate
  std::string_view untrustedIssuer{};  ///< the issuer that no trust anchor vouched for
  std::string certificateNames{};      ///< those that the peer's certificate carries
  // What the hop was.
  std::string_view proxyVariable{};       ///< the variable that named the proxy; empty: direct
  bool identityOffered = false;           ///< a client certificate was offered
  std::string_view trustStore{};          ///< the store verified against, in words
  bool defaultHost = false;               ///< the agent's host is the default one: API_REGISTRY_ADDR is unset
  bool tlsProxy = false;                  ///< the proxy is spoken to over TLS (an https:// proxy URL)
  std::string_view missingSystemStore{};  ///< the system's store, when it is in use and missing or empty
  AgentClientVariables agentClient{};     ///< the agent's own client's variables that are set
};

/// What helps once the agent refuses connections for its per-client limit,
/// for a line to append: the setting, its default and the three ways out.
[[nodiscard]] std::string connectionLimitAdvice();

/// Whether a hop that ended with `result` may have failed for want of a
/// trust store: only then is the system's store looked at.
[[nodiscard]] bool trustStoreMayBeWhy(CURLcode result);

/// What libcurl's result says, made plain where libcurl's own text would
/// mislead about an answer that it could not take or hide the agent's own
/// refusal.
[[nodiscard]] HopFailure curlFailure(const HopEnd& end);
/// The bound of a request made at a stop, `within`, as a line names it:
/// "API_REGISTRY_STOP_TIMEOUT, 5s", or, where it is a share of `budget`,
/// "1s, its share of API_REGISTRY_STOP_TIMEOUT, 2s". `setting`: the one
/// that gave the budget, where not the stop's timeout (its deadline).
[[nodiscard]] std::string stopBoundText(std::chrono::milliseconds within,
                                        std::optional<std::chrono::milliseconds> budget, std::string_view setting = {});
/// `within`: the bound of a request made at a stop (a share of `budget`,
/// which `setting` gives), when it is that bound which passed; none: the
/// exchange's own.
[[nodiscard]] HopFailure exchangeTimedOut(std::optional<std::chrono::milliseconds> within = std::nullopt,
                                          std::optional<std::chrono::milliseconds> budget = std::nullopt,
                                          std::string_view setting = {});
/// `proxyVariable`: the variable that names a TLS proxy whose own handshake
/// it was; empty for the agent's.
[[nodiscard]] HopFailure handshakeTimedOut(std::string_view proxyVariable = {});
[[nodiscard]] std::string tooManyRedirects();

/// The cause for a final answer that is not 2xx, on one line:
/// "agent answered with status 400: Invalid service address".
[[nodiscard]] std::string statusCause(long status, std::string_view bodyStart);

/// The cause for a refusal whose explanation starts with `bodyStart` (its
/// secrets masked already). When the agent could not decode a registration's
/// document, the cause also says where the document stops being JSON, which
/// the agent's own text does not; a deregistration sends no document.
[[nodiscard]] std::string refusalCause(long status, std::string_view bodyStart, std::string_view document,
                                       bool registration, const Secrets& secrets);
