// SPDX-License-Identifier: Apache-2.0
#include "agent/transfer.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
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

/// The value of header line `line` if it is header `name` (given with its
/// colon), without surrounding blanks.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || strncasecmp(line.data(), name.data(), name.size()) != 0) return std::nullopt;
  const size_t begin = line.find_first_not_of(" \t", name.size());
  const size_t end = line.find_last_not_of(" \t\r\n");
  if (begin == std::string_view::npos || end < begin) return std::string_view();
  return line.substr(begin, end - begin + 1);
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

std::expected<std::unique_ptr<TransferSet>, std::string> TransferSet::open() {
  std::unique_ptr<TransferSet> set(new TransferSet());
  set->multi_.reset(curl_multi_init());
  if (!set->multi_) return std::unexpected("out of memory");
  // One connection kept, whatever ran side by side: over HTTP/1.1 a second
  // one, made while the first was busy, closes once its request is done,
  // rather than count against the agent's per-client limit for ever.
  if (curl_multi_setopt(set->multi_.get(), CURLMOPT_MAXCONNECTS, 1L) != CURLM_OK)
    return std::unexpected("cannot limit the kept connections");
  return set;
}

TransferSet::~TransferSet() {
  // The connections close first, while the transfers that made them are there.
  multi_.reset();
}

std::optional<CURLcode> TransferSet::takeEnd(CURL* easy) {
  int queued = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi_.get(), &queued))
    if (message->msg == CURLMSG_DONE) ended_.emplace_back(message->easy_handle, message->data.result);
  const auto found = std::ranges::find(ended_, easy, &std::pair<CURL*, CURLcode>::first);
  if (found == ended_.end()) return std::nullopt;
  const CURLcode result = found->second;
  ended_.erase(found);
  return result;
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

size_t Transfer::readBody(char* buffer, size_t size, size_t count, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  const size_t n = std::min(size * count, t.body_.size() - t.uploaded_);
  std::memcpy(buffer, t.body_.data() + t.uploaded_, n);
  t.uploaded_ += n;
  return n;
}

// libcurl rewinds the upload when it has to send it again on a new stream.
int Transfer::seekBody(void* self, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(self);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t.body_.size()) return CURL_SEEKFUNC_FAIL;
  t.uploaded_ = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t Transfer::onHeader(char* data, size_t size, size_t count, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  const size_t n = size * count;
  const std::string_view line(data, n);
  long status = 0;
  (void)curl_easy_getinfo(t.easy_.get(), CURLINFO_RESPONSE_CODE, &status);
  t.answer_.status = status;
  if (line != "\r\n" && line != "\n") {
    if (status >= 300 && status < 400)
      if (const auto value = headerValue(line, "location:")) t.answer_.location = *value;
    if (const auto value = headerValue(line, "retry-after:")) t.answer_.retryAfter = *value;
    if (const auto value = headerValue(line, "x-consul-contenthash:")) t.answer_.contentHash = *value;
    return n;
  }
  if (status < 200) {  // an interim head; the final one follows
    t.answer_.location.clear();
    t.answer_.retryAfter.clear();
    return n;
  }
  t.headArrived_ = true;
  t.headArrivedAt_ = Clock::now();
  // The exchange ends with the head; only a refusal's first bytes are read,
  // or the whole of a 2xx answer that keeps its connection.
  const bool followed = redirectMethod(status) != RedirectMethod::kNone && !t.answer_.location.empty();
  t.readingRefusal_ = status >= 300 && !followed;
  return t.readingRefusal_ || (t.wholeAnswer_ && status < 300) ? n : 0;
}

size_t Transfer::onBody(char* data, size_t size, size_t count, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  const size_t n = size * count;
  if (!t.readingRefusal_) {
    if (!t.wholeAnswer_ || t.answer_.body.size() + n > kAnswerBodyBytes) return 0;
    t.answer_.body.append(data, n);
    return n;
  }
  std::string& body = t.answer_.errorBody;
  const size_t bound = t.bodyBound();
  body.append(data, std::min(n, bound - body.size()));
  return body.size() < bound ? n : 0;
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
      .set(CURLOPT_USERAGENT, userAgent_.c_str())
      .set(CURLOPT_READFUNCTION, readBody)
      .set(CURLOPT_READDATA, this)
      .set(CURLOPT_SEEKFUNCTION, seekBody)
      .set(CURLOPT_SEEKDATA, this)
      .set(CURLOPT_HEADERFUNCTION, onHeader)
      .set(CURLOPT_HEADERDATA, this)
      .set(CURLOPT_WRITEFUNCTION, onBody)
      .set(CURLOPT_WRITEDATA, this);
  // No connection outlives its request where the agent's per-client limit
  // has no room for one kept by every supervisor behind the address.
  if (settings.closeAfterEach) o.set(CURLOPT_FORBID_REUSE, 1L);
  if (auto set = o.result(); !set) return set;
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

void Transfer::startHop(std::string_view body) {
  body_ = body;
  uploaded_ = 0;
  headArrived_ = false;
  readingRefusal_ = false;
  answer_ = Answer{};
  tls_.startHop();
  curlError_[0] = '\0';
}

std::expected<Answer, HopFailure> Transfer::run(const Hop& hop, Clock::time_point deadline,
                                                const HopFailure& atDeadline, const StopCheck& stopCame,
                                                size_t notFoundBodyBytes, HopWait wait) {
  if (auto prepared = prepare(hop); !prepared) return std::unexpected(HopFailure{prepared.error()});
  startHop(hop.withBody ? hop.body : std::string_view());
  notFoundBodyBytes_ = std::max(notFoundBodyBytes, kErrorBodyBytes);
  wholeAnswer_ = wait.wholeAnswer;
  CURLM* multi = set_->multi();
  CURL* easy = easy_.get();
  if (const CURLMcode added = curl_multi_add_handle(multi, easy); added != CURLM_OK)
    return std::unexpected(HopFailure{curl_multi_strerror(added)});

  std::optional<HopFailure> stopped;
  std::optional<CURLcode> ended;
  std::optional<Clock::time_point> yieldAt = wait.yieldAt;
  for (;;) {
    int running = 0;
    if (const CURLMcode performed = curl_multi_perform(multi, &running); performed != CURLM_OK) {
      stopped = HopFailure{curl_multi_strerror(performed)};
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
    if (headArrived_) {
      wake = std::min(wake, headArrivedAt_ + kErrorBodyWait);
      if (now >= std::min(deadline, headArrivedAt_ + kErrorBodyWait)) break;  // report what of the explanation has come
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
    // sockets', the descriptor's and libcurl's own timers; with a stop
    // check and no descriptor, the check every second.
    const auto sleep = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
    curl_waitfd woken{wait.wakeFd, CURL_WAIT_POLLIN, 0};
    const long long longest = wait.wakeFd >= 0 || !stopCame ? std::numeric_limits<int>::max() : 1000;
    (void)curl_multi_poll(multi, wait.wakeFd >= 0 ? &woken : nullptr, wait.wakeFd >= 0 ? 1 : 0,
                          static_cast<int>(std::clamp<long long>(sleep, 1, longest)), nullptr);
  }

  const CURLcode result = ended.value_or(CURLE_OK);
  long osError = 0;
  long proxyStatus = 0;
  (void)curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
  (void)curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &proxyStatus);
  curl_off_t secured = 0;
  (void)curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &secured);
  reachedAgent_ = secured > 0 || headArrived_;
  long connects = 0;
  (void)curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  answer_.newConnection = connects > 0;
  // Known only while the handle is in the set; none once the exchange was
  // cut, which closes its connection.
  curl_socket_t kept = CURL_SOCKET_BAD;
  keptSocket_ = ended && curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &kept) == CURLE_OK ? kept : -1;
  (void)curl_multi_remove_handle(multi, easy);

  if (stopped) return std::unexpected(*stopped);
  if (headArrived_) {
    // Read to its end, not cut by the byte bound or the wait for it.
    answer_.errorBodyWhole = ended && result == CURLE_OK && answer_.errorBody.size() < bodyBound();
    answer_.cut = wholeAnswer_ && !readingRefusal_ && !(ended && result == CURLE_OK);
    return answer_;
  }
  if (result != CURLE_OK) {
    HopFailure failure =
        curlFailure({.result = result,
                     .osError = osError,
                     .errorBuffer = curlError_,
                     .lastStatus = answer_.status,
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
    failure.reply = answer_.status >= 200 ? Reply::kUnusable : replyOf(result, osError);
    return std::unexpected(std::move(failure));
  }
  if (curlError_[0] != '\0') return std::unexpected(HopFailure{curlError_});
  return std::unexpected(
      HopFailure{"the agent closed the connection without an answer", FailureKind::kTransient, Reply::kRefused});
}
