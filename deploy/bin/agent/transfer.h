// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/client_identity.h"
#include "agent/failure.h"
#include "agent/hop_exchange.h"
#include "agent/route.h"
#include "agent/tls.h"
#include "agent/transfer_set.h"
#include "base/bounds.h"

/// Called when a hop's `yieldAt` comes, with the hop under way, to run
/// other requests of the same set meanwhile; returns when to be called
/// next, or none to abandon the hop.
using Yield = std::function<std::optional<std::chrono::steady_clock::time_point>()>;

/// How a hop waits and ends, beside its bounds.
struct HopWait {
  /// When `yield` is due; none: never.
  std::optional<std::chrono::steady_clock::time_point> yieldAt{};
  const Yield* yield = nullptr;
  /// Readable when the stop check should be asked; the hop then sleeps on
  /// it and the sockets alone. -1: it asks every second.
  int wakeFd = -1;
  /// A 2xx answer is read to its end, so that the connection can be kept
  /// for the next request; otherwise the exchange ends with its head.
  bool wholeAnswer = false;
};

/// What the transfer takes from the settings, the same on every hop.
struct TransferSettings {
  std::string caFile;              ///< SSL_CERT_FILE
  std::string_view caFileContent;  ///< when not empty, stands for SSL_CERT_FILE
  std::string caDir;               ///< SSL_CERT_DIR
  const ClientIdentity* identity = nullptr;
  bool closeAfterEach = false;  ///< no connection outlives its request
};

/// One exchange with the agent: libcurl's handles, the lists and error
/// buffer they point into, and the state that its callbacks write, owned
/// together. One transfer serves every hop, so that a connection kept from
/// an earlier hop never points at a stale one.
class Transfer {
 public:
  /// A transfer ready for its first hop, or what stopped it; its hops run
  /// in `shared` (which must outlive the transfer's connections, and so be
  /// destroyed before it), else in a set of its own.
  [[nodiscard]] static std::expected<std::unique_ptr<Transfer>, std::string> open(const TransferSettings& settings,
                                                                                  TransferSet* shared = nullptr);

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  /// Offers `identity` (none: nothing changes) from here on: the client
  /// certificate as it is at this request, rotated or not.
  [[nodiscard]] std::expected<void, std::string> offer(const ClientIdentity* identity);

  /// Runs one request until its final head has arrived (and, for a refusal,
  /// the start of its body: kErrorBodyBytes of it, or `notFoundBodyBytes`
  /// of a 404), or until it fails, `deadline` passes (which ends it with
  /// `atDeadline`) or a stop is requested.
  [[nodiscard]] std::expected<Answer, HopFailure> run(const Hop& hop, std::chrono::steady_clock::time_point deadline,
                                                      const HopFailure& atDeadline, const StopCheck& stopCame,
                                                      size_t notFoundBodyBytes = kErrorBodyBytes, HopWait wait = {});
  /// Whether the last hop's TLS handshake with the agent was done: from
  /// then on, what was sent may have reached it.
  [[nodiscard]] bool reachedAgent() const { return reachedAgent_; }
  /// Whether the last hop's answer came on a connection made for it.
  [[nodiscard]] bool newConnection() const { return newConnection_; }
  /// Whether the last hop's answer came over HTTP/1.x, where one connection
  /// carries one request at a time; none: no answer came.
  [[nodiscard]] std::optional<bool> overHttp1() const;
  /// The socket of the connection that the last hop left kept for the next
  /// request, idle until then; -1: none was kept.
  [[nodiscard]] int keptSocket() const { return keptSocket_; }

 private:
  Transfer() = default;
  [[nodiscard]] std::expected<void, std::string> configure(const TransferSettings& settings);
  [[nodiscard]] std::expected<void, std::string> prepare(const Hop& hop);

  using Clock = std::chrono::steady_clock;
  using List = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

  // What libcurl points into comes first, so that it outlives the handles:
  // members go in the reverse order, and closing a connection still runs
  // the TLS callbacks.
  char curlError_[CURL_ERROR_SIZE] = {};
  bool identityOffered_ = false;
  std::string trustStore_;  // in words, for a failure to name
  TlsWatch tls_;
  std::string userAgent_;
  List headers_{nullptr, curl_slist_free_all};
  List connectTo_{nullptr, curl_slist_free_all};
  HopExchange exchange_;
  bool reachedAgent_ = false;
  int keptSocket_ = -1;
  bool newConnection_ = false;  // of the last hop's answer

  std::unique_ptr<TransferSet> ownSet_;
  TransferSet* set_ = nullptr;  // ownSet_, or the one shared
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy_{nullptr, curl_easy_cleanup};
};
