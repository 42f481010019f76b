// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client_identity.h"
#include "settings.h"
#include "url_text.h"

using Clock = std::chrono::steady_clock;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

/// Why a hop ended without an answer to act on, and whether trying again
/// later can help: the agent not there or not ready yet, as opposed to a
/// fault that the next attempt would meet again.
struct HopFailure {
  std::string cause;
  bool transient = false;
};

/// The state of one request of the exchange, written by libcurl's callbacks.
/// One object serves every hop, so that a connection kept from an earlier
/// hop never points at a stale one.
struct Transfer {
  CURL* easy = nullptr;
  std::string_view body;  // uploaded on this hop; empty for a GET
  size_t uploaded = 0;
  bool headArrived = false;
  bool readingRefusal = false;  // after a final head that is neither 2xx nor a redirect to follow
  long status = 0;              // of the final head; or of the last interim one before it
  Clock::time_point headArrivedAt;
  std::string location;    // of a redirect answer, as the agent wrote it
  std::string retryAfter;  // of the final head, as the agent wrote it
  std::string errorBody;
  std::optional<Clock::time_point> handshakeStartedAt;  // while a TLS handshake is under way
  std::string fallbackBundle;                           // read only for a chain that the hashed directory cannot anchor
  char curlError[CURL_ERROR_SIZE] = {};

  void startHop(std::string_view hopBody);
};

/// Where one hop goes and how: the URL libcurl is given (whose host is the
/// name the certificate is verified for), the host and port to connect to
/// instead when they differ, and the method.
struct Hop {
  std::string url;
  Target target;          // as the URL that the log names writes it: Host header, proxy choice, token
  std::string connectTo;  // "name:port:addr:port", or empty
  bool withBody = true;
};

/// The options that every hop shares. `agent` is the User-Agent text and
/// must outlive the transfer.
[[nodiscard]] std::optional<std::string> configure(CURL* easy, const ClientSettings& settings, Transfer& t,
                                                   const std::string& agent);

/// Offers the client certificate and key in every TLS handshake.
[[nodiscard]] std::optional<std::string> offerClientIdentity(CURL* easy, const ClientIdentity& identity);

/// The options that change from one hop to the next: where to, through which
/// proxy, with which method, and the headers. `lists` keeps libcurl's lists
/// alive for the hop.
[[nodiscard]] std::optional<std::string> prepareHop(CURL* easy, const ClientSettings& settings, const Hop& hop,
                                                    const Target& agent, std::string_view body, HeaderList& headers,
                                                    HeaderList& connectTo);

/// Runs one request until its final head has arrived (and, for a refusal,
/// the start of its body), or until it fails.
[[nodiscard]] std::optional<HopFailure> runHop(CURLM* multi, Transfer& t, Clock::time_point exchangeDeadline);
