// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/client_identity.h"
#include "agent/failure.h"
#include "agent/url.h"
#include "base/bounds.h"
#include "base/client_settings.h"
#include "base/read_file.h"
#include "base/secrets.h"

class Transfer;
class TransferSet;

/// One request to the agent, ready to send: an endpoint that parses, and the
/// body (the document of a registration; empty for the others).
struct Request {
  std::string url{};
  Bytes body{};
  /// A deregistration: the failure texts speak of one.
  bool deregistration = false;
  /// Of a stop's request: the agent's own 404 for this service (it knows no
  /// such service) is an answer to act on.
  std::string serviceId{};
  std::optional<Target> target{};  ///< `url` as parsed when it was checked; none: parsed when sent
  /// A GET without a body (the watch's look at the registration), whose
  /// answer is read to its end, so that the connection can serve the next.
  bool get = false;
};

struct Response {
  long httpStatus = 0;
  /// The agent's own word that it knows no such service: its 404 to a
  /// request that names the service, with no redirect before it.
  bool unknownService = false;
  std::string contentHash{};   ///< X-Consul-ContentHash: what the agent holds, for the next look
  std::string body{};          ///< of a GET: the answer, whole
  bool newConnection = false;  ///< the answer came on a connection made for it
};

/// What every attempt of a request shares, read before the first: the
/// settings, the client identity and the token as they are then.
struct Client {
  const ClientSettings& settings;
  std::shared_ptr<const ClientIdentity> identity;  ///< none: none is offered
  const Secrets& secrets;
  std::string_view caFileContent;  ///< of an SSL_CERT_FILE that is not a regular file
  std::string token{};             ///< sent as X-Consul-Token to the agent; empty: none
};

/// What the attempts share that is read from files before the first: the
/// client certificate and key, and an SSL_CERT_FILE that is not a regular
/// file (OpenSSL would open it inside the exchange, where a FIFO could
/// hold the run past every bound). A failure names the file.
struct ClientFiles {
  std::shared_ptr<const ClientIdentity> identity;
  std::string caFileContent;

  /// The client that every attempt uses, pointing into these files.
  [[nodiscard]] Client client(const ClientSettings& settings, const Secrets& secrets, std::string token) const {
    return Client{settings, identity, secrets, caFileContent, std::move(token)};
  }
};
[[nodiscard]] std::expected<ClientFiles, std::string> loadClientFiles(const ClientSettings& settings);

/// `Put "URL": cause` (or `Get`), the URL's password masked.
[[nodiscard]] std::string sendFailureText(std::string_view url, std::string_view cause, bool get = false);
[[nodiscard]] inline std::string sendFailureText(const Request& request, std::string_view cause) {
  return sendFailureText(request.url, cause, request.get);
}

/// What bounds one request beside its own bounds: a deadline for the whole
/// of it (`within` long, from the first attempt), and a stop of the run.
struct SendBounds {
  std::optional<std::chrono::steady_clock::time_point> until{};
  std::optional<std::chrono::milliseconds> within{};
  std::optional<std::chrono::milliseconds> budget{};  ///< of which `within` is a share
  StopCheck stopCame{};
  /// The exchange's own bound in place of kExchangeTimeout: a watch's, which
  /// the agent holds for its wait.
  std::optional<std::chrono::milliseconds> exchange{};
  /// Readable when `stopCame` should be asked (a signal descriptor):
  /// the transfer then sleeps on it and its sockets alone, with no wake-up
  /// of its own. -1: it asks every second.
  int wakeFd = -1;
  /// A transfer kept from one request to the next, so that its connection
  /// serves them all; opened here when empty. None: one for this request.
  std::unique_ptr<Transfer>* kept = nullptr;
  /// The setting that gave `budget`; empty: API_REGISTRY_STOP_TIMEOUT.
  std::string_view budgetSetting{};
  /// The set whose requests run side by side with this one (a transfer
  /// opened here joins it); none: one of its own.
  TransferSet* shared = nullptr;
  /// Run when `yieldAt` comes, while this request waits: what else the set
  /// has to send meanwhile (see Transfer's Yield). Abandoned when it says so.
  std::optional<std::chrono::steady_clock::time_point> yieldAt{};
  const std::function<std::optional<std::chrono::steady_clock::time_point>()>* yield = nullptr;
};

/// One request (a PUT, or the watch's GET), redirects followed, ending as
/// soon as the final answer's head arrives (a GET's answer is read whole,
/// and a redirect to a GET is an answer that cannot be used, as is its 2xx
/// answer cut short).
/// Only a 2xx answer (or, to a request that names its service, the agent's own 404
/// for the service, with no redirect before it) is a response; every other
/// outcome is a failure.
[[nodiscard]] std::expected<Response, SendFailure> sendRequest(const Request& request, const Client& client,
                                                               const SendBounds& bounds = {});
