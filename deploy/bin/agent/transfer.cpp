// SPDX-License-Identifier: Apache-2.0
#include "agent/transfer.h"

#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "agent/answers.h"
#include "agent/causes.h"
#include "agent/easy_options.h"
#include "build_config.h"

namespace {

constexpr long kKeepAliveSeconds = 30;

std::string userAgent() {
  return std::string("register-service/") + kVersion + " libcurl/" + curl_version_info(CURLVERSION_NOW)->version;
}

/// What a hop that ended without a head says of the agent: refused or
/// dropped (nothing listens yet, as while it restarts), or timed out.
Reply replyOf(CURLcode result, long osError) {
  if (result == CURLE_OPERATION_TIMEDOUT || osError == ETIMEDOUT) return Reply::kTimedOut;
  if (result == CURLE_COULDNT_CONNECT || result == CURLE_GOT_NOTHING || result == CURLE_SEND_ERROR ||
      result == CURLE_RECV_ERROR || osError == ECONNRESET || osError == ECONNREFUSED || osError == EPIPE)
    return Reply::kRefused;
  return Reply::kNone;
}

bool tlsProxy(const Hop& hop) { return strncasecmp(hop.proxy.c_str(), "https://", 8) == 0; }

}  // namespace

// Beside the transfers that it keeps, which it destroys: the connections
// close first, while the transfers that made them (and their TLS state)
// are there.
TransferSet::TransferSet() = default;

TransferSet::~TransferSet() {
  multi_.reset();
  for (const curl_socket_t socket : sockets_) loop_->unwatch(socket);
  loop_->cancel(timer_);
}

std::expected<std::unique_ptr<Transfer>, std::string> Transfer::open(const TransferSettings& settings,
                                                                     TransferSet* shared) {
  std::unique_ptr<Transfer> transfer(new Transfer());
  if (shared == nullptr) {
    auto own = TransferSet::open();
    if (!own) return std::unexpected(own.error());
    transfer->ownSet_ = std::move(*own);
    shared = transfer->ownSet_.get();
  }
  transfer->set_ = shared;
  transfer->easy_.reset(curl_easy_init());
  if (!transfer->easy_) return std::unexpected("out of memory");
  if (auto configured = transfer->configure(settings); !configured) return std::unexpected(configured.error());
  return transfer;
}

Transfer::~Transfer() = default;

std::optional<bool> Transfer::overHttp1() const {
  long version = 0;
  if (curl_easy_getinfo(easy_.get(), CURLINFO_HTTP_VERSION, &version) != CURLE_OK || version == 0) return std::nullopt;
  return version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1;
}

std::expected<void, std::string> Transfer::configure(const TransferSettings& settings) {
  userAgent_ = userAgent();
  CURL* easy = easy_.get();
  EasyOptions o(easy);
  o.set(CURLOPT_ERRORBUFFER, curlError_)
      .set(CURLOPT_NOSIGNAL, 1L)
      // The process ends as soon as the run does: a name lookup that is still
      // under way (resolv.conf may make it last minutes) is left to die with
      // it rather than waited for.
      .set(CURLOPT_QUICK_EXIT, 1L)
      .set(CURLOPT_PROTOCOLS_STR, "https")
      .set(CURLOPT_FOLLOWLOCATION, 0L)  // redirects follow the tool's own policy
      .set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS))
      // A request made while the set's connection is still in its handshake
      // waits to learn whether it can be a stream of it, rather than open
      // a second one.
      .set(CURLOPT_PIPEWAIT, 1L)
      .set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2))
      .set(CURLOPT_SSL_VERIFYPEER, 1L)
      .set(CURLOPT_SSL_VERIFYHOST, 2L)
      .set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()))
      .set(CURLOPT_TCP_KEEPALIVE, 1L)
      .set(CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds)
      .set(CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds)
      .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)  // a proxy's answer to CONNECT is not the agent's head
      .set(CURLOPT_USERAGENT, userAgent_.c_str());
  // No connection outlives its request where the agent's per-client limit
  // has no room for one kept by every supervisor behind the address.
  if (settings.closeAfterEach) o.set(CURLOPT_FORBID_REUSE, 1L);
  if (auto set = o.result(); !set) return set;
  if (auto attached = exchange_.attach(easy); !attached) return attached;
  if (auto verified = verifyAgainstStore(easy, settings.caFile, settings.caFileContent, settings.caDir, tls_);
      !verified)
    return verified;
  identityOffered_ = settings.identity != nullptr;
  trustStore_ = trustStoreText(settings.caFile, settings.caDir);
  if (settings.identity != nullptr) return offerClientIdentity(easy, *settings.identity);
  return {};
}

std::expected<void, std::string> Transfer::offer(const ClientIdentity* identity) {
  if (identity == nullptr) return {};
  return offerClientIdentity(easy_.get(), *identity);
}

std::expected<void, std::string> Transfer::prepare(const Hop& hop) {
  curl_slist* list = nullptr;
  // libcurl 7.88 makes an HTTP/1.1 PUT of any size wait for "100 Continue"
  // (up to a second) before it sends the body: every registration over
  // HTTP/1.1 would pay for that.
  list = curl_slist_append(list, "Expect:");
  // libcurl drops a port equal to the scheme's default from Host; the agent
  // sees the authority exactly as the URL gives it.
  if (list != nullptr && !hop.hostHeader.empty()) list = curl_slist_append(list, ("Host: " + hop.hostHeader).c_str());
  if (list != nullptr && !hop.token.empty()) list = curl_slist_append(list, ("X-Consul-Token: " + hop.token).c_str());
  headers_.reset(list);
  if (list == nullptr) return std::unexpected("out of memory");

  connectTo_.reset();
  if (!hop.connectTo.empty()) {
    connectTo_.reset(curl_slist_append(nullptr, hop.connectTo.c_str()));
    if (!connectTo_) return std::unexpected("out of memory");
  }

  EasyOptions o(easy_.get());
  o.set(CURLOPT_URL, hop.url.c_str())
      .set(CURLOPT_PROXY, hop.proxy.c_str())
      .set(CURLOPT_NOPROXY, hop.noProxy.c_str())
      .set(CURLOPT_HTTPHEADER, headers_.get())
      .set(CURLOPT_CONNECT_TO, connectTo_.get());
  if (hop.withBody)
    o.set(CURLOPT_UPLOAD, 1L).set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
  else
    o.set(CURLOPT_HTTPGET, 1L);
  return o.result();
}

std::expected<Answer, HopFailure> Transfer::run(const Hop& hop, Clock::time_point deadline,
                                                const HopFailure& atDeadline, const StopCheck& stopCame,
                                                size_t notFoundBodyBytes, HopWait wait) {
  if (auto prepared = prepare(hop); !prepared) return std::unexpected(HopFailure{prepared.error()});
  exchange_.start(hop.withBody ? hop.body : std::string_view(), wait.wholeAnswer, notFoundBodyBytes);
  tls_.startHop();
  curlError_[0] = '\0';
  CURLM* multi = set_->multi();
  CURL* easy = easy_.get();
  if (const CURLMcode added = curl_multi_add_handle(multi, easy); added != CURLM_OK)
    return std::unexpected(HopFailure{curl_multi_strerror(added)});

  std::optional<HopFailure> stopped;
  std::optional<CURLcode> ended;
  std::optional<Clock::time_point> yieldAt = wait.yieldAt;
  // The wake descriptor joins the loop for this hop, unless a client of
  // the loop watches it already: its readiness ends the round, and the
  // stop check is asked.
  EventLoop& loop = set_->loop();
  const bool watchWake = wait.wakeFd >= 0 && !loop.watches(wait.wakeFd);
  if (watchWake) loop.watch(wait.wakeFd, POLLIN, [](short) {});
  for (;;) {
    if (const auto failed = set_->takeFailure()) {
      stopped = HopFailure{curl_multi_strerror(*failed)};
      break;
    }
    if ((ended = set_->takeEnd(easy))) break;

    if (stopCame && stopCame()) {
      stopped = HopFailure{"stopped", FailureKind::kStopped};
      break;
    }
    // Other requests of the set run meanwhile, and drive this one too.
    if (yieldAt && wait.yield != nullptr && Clock::now() >= *yieldAt) {
      yieldAt = (*wait.yield)();
      if (!yieldAt) {
        stopped = HopFailure{"yielded", FailureKind::kStopped};
        break;
      }
      continue;
    }
    const Clock::time_point now = Clock::now();
    Clock::time_point wake = yieldAt && wait.yield != nullptr ? std::min(deadline, *yieldAt) : deadline;
    if (exchange_.headArrived()) {
      wake = std::min(wake, exchange_.headArrivedAt() + kErrorBodyWait);
      if (now >= std::min(deadline, exchange_.headArrivedAt() + kErrorBodyWait))
        break;  // report what of the explanation has come
    } else {
      if (now >= deadline) {
        stopped = atDeadline;
        stopped->reply = Reply::kTimedOut;
        break;
      }
      if (tls_.handshakeStartedAt) {
        const Clock::time_point handshakeDeadline = *tls_.handshakeStartedAt + kTlsHandshakeTimeout;
        if (now >= handshakeDeadline) {
          // Before the tunnel is answered, the handshake under way is the proxy's own.
          long tunnel = 0;
          (void)curl_easy_getinfo(easy_.get(), CURLINFO_HTTP_CONNECTCODE, &tunnel);
          stopped = handshakeTimedOut(tlsProxy(hop) && tunnel == 0 ? hop.proxyVariable : std::string_view());
          stopped->reply = Reply::kTimedOut;
          break;
        }
        wake = std::min(wake, handshakeDeadline);
      }
    }
    // With a wake descriptor, or no stop to look for, no wake-up but the
    // sockets', the descriptor's and libcurl's own timer; with a stop
    // check and no descriptor, the check every second.
    if (wait.wakeFd < 0 && stopCame) wake = std::min(wake, now + std::chrono::seconds(1));
    loop.round(wake);
  }
  if (watchWake) loop.unwatch(wait.wakeFd);

  Answer& answer = exchange_.answer();
  const CURLcode result = ended.value_or(CURLE_OK);
  long osError = 0;
  long proxyStatus = 0;
  (void)curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
  (void)curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &proxyStatus);
  curl_off_t secured = 0;
  (void)curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &secured);
  reachedAgent_ = secured > 0 || exchange_.headArrived();
  long connects = 0;
  (void)curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  answer.newConnection = connects > 0;
  newConnection_ = answer.newConnection;
  // Known only while the handle is in the set; none once the exchange was
  // cut, which closes its connection.
  curl_socket_t kept = CURL_SOCKET_BAD;
  keptSocket_ = ended && curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &kept) == CURLE_OK ? kept : -1;
  (void)curl_multi_remove_handle(multi, easy);

  if (stopped) return std::unexpected(*stopped);
  if (exchange_.headArrived()) {
    // Read to its end, not cut by the byte bound or the wait for it.
    answer.errorBodyWhole = ended && result == CURLE_OK && answer.errorBody.size() < exchange_.bodyBound();
    answer.cut = exchange_.wholeAnswer() && !exchange_.readingRefusal() && !(ended && result == CURLE_OK);
    return answer;
  }
  if (result != CURLE_OK) {
    HopFailure failure =
        curlFailure({.result = result,
                     .osError = osError,
                     .errorBuffer = curlError_,
                     .lastStatus = answer.httpStatus,
                     .proxyStatus = proxyStatus,
                     .peerAlert = tls_.peerAlert,
                     .handshakeCut = tls_.handshakeStartedAt.has_value(),
                     .certificateRequested = tls_.certificateRequested,
                     .untrustedIssuer = tls_.untrustedIssuer,
                     .certificateNames = tls_.certificateNames(),
                     .proxyVariable = hop.proxyVariable,
                     .identityOffered = identityOffered_,
                     .trustStore = trustStore_,
                     .defaultHost = hop.defaultHost,
                     .tlsProxy = tlsProxy(hop),
                     .missingSystemStore = trustStoreMayBeWhy(result) ? tls_.missingSystemStore() : std::string_view(),
                     .agentClient = hop.agentClient});
    // A final status line came, but not a head that could be read.
    failure.reply = answer.httpStatus >= 200 ? Reply::kUnusable : replyOf(result, osError);
    return std::unexpected(std::move(failure));
  }
  if (curlError_[0] != '\0') return std::unexpected(HopFailure{curlError_});
  return std::unexpected(
      HopFailure{"the agent closed the connection without an answer", FailureKind::kTransient, Reply::kRefused});
}
