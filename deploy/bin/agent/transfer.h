// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "agent/client_identity.h"
#include "agent/failure.h"
#include "agent/route.h"
#include "agent/tls.h"
#include "base/bounds.h"

/// The final answer of a hop: its status and what the tool acts on.
struct Answer {
  long status = 0;
  std::string location;         ///< of a redirect answer, as the agent wrote it
  std::string retryAfter;       ///< as the agent wrote it
  std::string errorBody;        ///< the start of a refusal's explanation
  bool errorBodyWhole = false;  ///< false: cut, by its byte bound or by the wait for it
  std::string contentHash;      ///< X-Consul-ContentHash, as the agent wrote it
};

/// How a hop waits and ends, beside its bounds.
struct HopWait {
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
  /// A transfer ready for its first hop, or what stopped it.
  [[nodiscard]] static std::expected<std::unique_ptr<Transfer>, std::string> open(const TransferSettings& settings);

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  /// Runs one request until its final head has arrived (and, for a refusal,
  /// the start of its body: kErrorBodyBytes of it, or `notFoundBodyBytes`
  /// of a 404), or until it fails, `deadline` passes (which ends it with
  /// `atDeadline`) or a stop is requested.
  [[nodiscard]] std::expected<Answer, HopFailure> run(const Hop& hop, std::chrono::steady_clock::time_point deadline,
                                                      const HopFailure& atDeadline, const StopCheck& stopRequested,
                                                      size_t notFoundBodyBytes = kErrorBodyBytes, HopWait wait = {});
  /// Whether the last hop's TLS handshake with the agent was done: from
  /// then on, what was sent may have reached it.
  [[nodiscard]] bool reachedAgent() const { return reachedAgent_; }

 private:
  Transfer() = default;
  [[nodiscard]] std::expected<void, std::string> configure(const TransferSettings& settings);
  [[nodiscard]] std::expected<void, std::string> prepare(const Hop& hop);
  void startHop(std::string_view body);
  static size_t readBody(char* buffer, size_t size, size_t count, void* self);
  static int seekBody(void* self, curl_off_t offset, int origin);
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  [[nodiscard]] size_t bodyBound() const { return answer_.status == 404 ? notFoundBodyBytes_ : kErrorBodyBytes; }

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
  std::string_view body_;  // uploaded on this hop; empty for a GET
  size_t uploaded_ = 0;
  bool headArrived_ = false;
  bool readingRefusal_ = false;  // after a final head that is neither 2xx nor a redirect to follow
  bool wholeAnswer_ = false;     // a 2xx body is read to its end
  size_t notFoundBodyBytes_ = kErrorBodyBytes;
  bool reachedAgent_ = false;
  Clock::time_point headArrivedAt_;
  Answer answer_;  // status: of the final head; or of the last interim one before it

  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi_{nullptr, curl_multi_cleanup};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy_{nullptr, curl_easy_cleanup};
};
