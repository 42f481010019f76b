// SPDX-License-Identifier: Apache-2.0
#include "transfer.h"

#include <openssl/ssl.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "http_policy.h"
#include "trust_store.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr long kConnectTimeoutMs = 30'000;  // the agent's name lookup included
constexpr long kKeepAliveSeconds = 30;
constexpr seconds kTlsHandshakeTimeout{10};
constexpr seconds kErrorBodyWait{2};  // for the start of a refusal's explanation

size_t readBody(char* buffer, size_t size, size_t count, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  const size_t n = std::min(size * count, t.body.size() - t.uploaded);
  std::memcpy(buffer, t.body.data() + t.uploaded, n);
  t.uploaded += n;
  return n;
}

// libcurl rewinds the upload when it has to send it again on a new stream.
int seekBody(void* userdata, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(userdata);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t.body.size()) return CURL_SEEKFUNC_FAIL;
  t.uploaded = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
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

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  const size_t n = size * count;
  const std::string_view line(data, n);
  long status = 0;
  (void)curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  t.status = status;
  if (line != "\r\n" && line != "\n") {
    if (status >= 300 && status < 400)
      if (const auto value = headerValue(line, "location:")) t.location = *value;
    if (const auto value = headerValue(line, "retry-after:")) t.retryAfter = *value;
    return n;
  }
  if (status < 200) {  // an interim head; the final one follows
    t.location.clear();
    t.retryAfter.clear();
    return n;
  }
  t.headArrived = true;
  t.headArrivedAt = Clock::now();
  // The exchange ends with the head; only a refusal's first bytes are read.
  const bool followed = redirectMethod(status) != RedirectMethod::kNone && !t.location.empty();
  t.readingRefusal = status >= 300 && !followed;
  return t.readingRefusal ? n : 0;
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  if (!t.readingRefusal) return 0;
  const size_t n = size * count;
  t.errorBody.append(data, std::min(n, kErrorBodyBytes - t.errorBody.size()));
  return t.errorBody.size() < kErrorBodyBytes ? n : 0;
}

void onTlsEvent(const SSL* ssl, int where, int /*ret*/) {
  auto* t = static_cast<Transfer*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (t == nullptr) return;
  if ((where & SSL_CB_HANDSHAKE_START) != 0) t->handshakeStartedAt = Clock::now();
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0) t->handshakeStartedAt.reset();
}

// Called for every new TLS connection: lets the transfer time the handshake,
// and keeps the system's bundle for the chains that need it.
CURLcode onSslContext(CURL* /*easy*/, void* sslContext, void* userdata) {
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  auto* t = static_cast<Transfer*>(userdata);
  SSL_CTX_set_app_data(ctx, t);
  SSL_CTX_set_info_callback(ctx, onTlsEvent);
  if (!t->fallbackBundle.empty()) addBundleFallback(ctx, &t->fallbackBundle);
  return CURLE_OK;
}

/// A default of libcurl's build (CURLINFO_CAINFO, CURLINFO_CAPATH), else OpenSSL's.
std::string defaultStorePath(CURL* easy, CURLINFO info, const char* openSslDefault) {
  char* path = nullptr;
  if (curl_easy_getinfo(easy, info, &path) == CURLE_OK && path != nullptr && *path != '\0') return path;
  return openSslDefault;
}

/// Applies options in order and keeps the first failure, so that a missing
/// feature of the installed libcurl is reported rather than ignored.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}

  template <typename T>
  Options& set(CURLoption option, T value) {
    if (result_ == CURLE_OK) result_ = curl_easy_setopt(easy_, option, value);
    return *this;
  }

  [[nodiscard]] std::optional<std::string> failure() const {
    if (result_ == CURLE_OK) return std::nullopt;
    return std::string("setting up the transfer: ") + curl_easy_strerror(result_);
  }

 private:
  CURL* easy_;
  CURLcode result_ = CURLE_OK;
};

/// Outcomes that say the agent is not there or not up yet: a later attempt
/// may meet it ready.
bool agentNotReady(CURLcode result, long osError) {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return true;
    case CURLE_PEER_FAILED_VERIFICATION:
      return false;
    default:  // a TLS handshake cut short by a reset, say
      return osError == ECONNRESET || osError == ECONNREFUSED || osError == EPIPE || osError == ENETUNREACH ||
             osError == EHOSTUNREACH || osError == ETIMEDOUT;
  }
}

/// libcurl's own text, made plain where it would mislead about an answer
/// that libcurl could not take.
std::string curlCause(const Transfer& t, CURLcode result) {
  if (result == CURLE_OUT_OF_MEMORY && !t.headArrived)
    return "the agent's answer has a header line longer than libcurl accepts (" +
           std::string(t.curlError[0] != '\0' ? t.curlError : curl_easy_strerror(result)) + ")";
  if (result == CURLE_WRITE_ERROR && !t.headArrived && t.status > 0 && t.status < 200)
    return "the agent answered with status " + std::to_string(t.status) +
           ", an interim answer that ends the exchange, to a request that asked for no protocol switch";
  if (t.curlError[0] != '\0') return t.curlError;
  return curl_easy_strerror(result);
}

}  // namespace

void Transfer::startHop(std::string_view hopBody) {
  body = hopBody;
  uploaded = 0;
  headArrived = false;
  readingRefusal = false;
  status = 0;
  location.clear();
  retryAfter.clear();
  errorBody.clear();
  handshakeStartedAt.reset();
  curlError[0] = '\0';
}

std::optional<std::string> configure(CURL* easy, const ClientSettings& settings, Transfer& t,
                                     const std::string& agent) {
  Options o(easy);
  o.set(CURLOPT_ERRORBUFFER, t.curlError)
      .set(CURLOPT_NOSIGNAL, 1L)
      // The process ends as soon as the run does: a name lookup that is still
      // under way (resolv.conf may make it last minutes) is left to die with
      // it rather than waited for.
      .set(CURLOPT_QUICK_EXIT, 1L)
      .set(CURLOPT_PROTOCOLS_STR, "https")
      .set(CURLOPT_FOLLOWLOCATION, 0L)  // redirects follow the tool's own policy
      .set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS))
      .set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2))
      .set(CURLOPT_SSL_VERIFYPEER, 1L)
      .set(CURLOPT_SSL_VERIFYHOST, 2L)
      .set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs)
      .set(CURLOPT_TCP_KEEPALIVE, 1L)
      .set(CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds)
      .set(CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds)
      .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)  // a proxy's answer to CONNECT is not the agent's head
      .set(CURLOPT_USERAGENT, agent.c_str())
      .set(CURLOPT_READFUNCTION, readBody)
      .set(CURLOPT_READDATA, &t)
      .set(CURLOPT_SEEKFUNCTION, seekBody)
      .set(CURLOPT_SEEKDATA, &t)
      .set(CURLOPT_HEADERFUNCTION, onHeader)
      .set(CURLOPT_HEADERDATA, &t)
      .set(CURLOPT_WRITEFUNCTION, onBody)
      .set(CURLOPT_WRITEDATA, &t)
      .set(CURLOPT_SSL_CTX_FUNCTION, onSslContext)
      .set(CURLOPT_SSL_CTX_DATA, &t);

  // SSL_CERT_FILE and SSL_CERT_DIR, when either is set, are the whole store.
  if (!settings.caFile.empty() || !settings.caDir.empty()) {
    const char* file = settings.caFile.empty() ? nullptr : settings.caFile.c_str();
    const char* dir = settings.caDir.empty() ? nullptr : settings.caDir.c_str();
    o.set(CURLOPT_CAINFO, file).set(CURLOPT_CAPATH, dir).set(CURLOPT_PROXY_CAINFO, file).set(CURLOPT_PROXY_CAPATH, dir);
    return o.failure();
  }
  // The system's store: issuers are looked up by hash in its directory, and
  // its bundle is parsed only when the directory cannot anchor the chain.
  t.fallbackBundle = defaultStorePath(easy, CURLINFO_CAINFO, X509_get_default_cert_file());
  const std::string dir = defaultStorePath(easy, CURLINFO_CAPATH, X509_get_default_cert_dir());
  o.set(CURLOPT_CAINFO, nullptr).set(CURLOPT_CAPATH, dir.c_str());
  return o.failure();
}

std::optional<std::string> offerClientIdentity(CURL* easy, const ClientIdentity& identity) {
  curl_blob certificate{const_cast<char*>(identity.certificatePem.data()), identity.certificatePem.size(),
                        CURL_BLOB_COPY};
  curl_blob key{const_cast<char*>(identity.keyPem.data()), identity.keyPem.size(), CURL_BLOB_COPY};
  Options o(easy);
  o.set(CURLOPT_SSLCERT_BLOB, &certificate)
      .set(CURLOPT_SSLCERTTYPE, "PEM")
      .set(CURLOPT_SSLKEY_BLOB, &key)
      .set(CURLOPT_SSLKEYTYPE, "PEM");
  return o.failure();
}

std::optional<std::string> prepareHop(CURL* easy, const ClientSettings& settings, const Hop& hop, const Target& agent,
                                      std::string_view body, HeaderList& headers, HeaderList& connectTo) {
  headers.reset();
  curl_slist* list = nullptr;
  // libcurl would make a PUT over 1 MiB wait for "100 Continue" before its body.
  list = curl_slist_append(list, "Expect:");
  // libcurl drops a port equal to the scheme's default from Host; the agent
  // sees the authority exactly as the URL gives it.
  if (list != nullptr && !hop.target.port.empty())
    list = curl_slist_append(list, ("Host: " + hop.target.host + ":" + hop.target.port).c_str());
  // A redirect to another host or port drops the token.
  if (list != nullptr && !settings.token.empty() && sameAuthority(hop.target, agent))
    list = curl_slist_append(list, ("X-Consul-Token: " + settings.token).c_str());
  if (list == nullptr) return std::string("out of memory");
  headers.reset(list);

  connectTo.reset();
  if (!hop.connectTo.empty()) {
    connectTo.reset(curl_slist_append(nullptr, hop.connectTo.c_str()));
    if (!connectTo) return std::string("out of memory");
  }

  // localhost and loopback literals never go through a proxy. When libcurl
  // sees the certificate's name rather than the host connected to, NO_PROXY
  // is matched here, against the host that the settings give.
  const bool renamed = !hop.connectTo.empty();
  const bool direct = alwaysDirect(hop.target.host) || (renamed && noProxyMatches(settings.noProxy, hop.target.host));
  const std::string proxy = direct ? "" : settings.httpsProxy;

  Options o(easy);
  o.set(CURLOPT_URL, hop.url.c_str())
      .set(CURLOPT_PROXY, proxy.c_str())
      .set(CURLOPT_NOPROXY, renamed ? "" : settings.noProxy.c_str())
      .set(CURLOPT_HTTPHEADER, headers.get())
      .set(CURLOPT_CONNECT_TO, connectTo.get());
  if (hop.withBody)
    o.set(CURLOPT_UPLOAD, 1L).set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  else
    o.set(CURLOPT_HTTPGET, 1L);
  return o.failure();
}

std::optional<HopFailure> runHop(CURLM* multi, Transfer& t, Clock::time_point exchangeDeadline) {
  if (const CURLMcode added = curl_multi_add_handle(multi, t.easy); added != CURLM_OK)
    return HopFailure{curl_multi_strerror(added)};

  std::optional<HopFailure> stopped;
  for (int running = 1; running != 0;) {
    if (const CURLMcode performed = curl_multi_perform(multi, &running); performed != CURLM_OK) {
      stopped = HopFailure{curl_multi_strerror(performed)};
      break;
    }
    if (running == 0) break;

    const Clock::time_point now = Clock::now();
    Clock::time_point wake = exchangeDeadline;
    if (t.headArrived) {
      wake = std::min(wake, t.headArrivedAt + kErrorBodyWait);
      if (now >= wake) break;  // report what of the explanation has come
    } else {
      if (now >= exchangeDeadline) {
        stopped = HopFailure{"no answer from the agent within 60 s", true};
        break;
      }
      if (t.handshakeStartedAt) {
        const Clock::time_point handshakeDeadline = *t.handshakeStartedAt + kTlsHandshakeTimeout;
        if (now >= handshakeDeadline) {
          stopped = HopFailure{"TLS handshake timed out after 10 s", true};
          break;
        }
        wake = std::min(wake, handshakeDeadline);
      }
    }
    const auto wait = std::chrono::duration_cast<milliseconds>(wake - now).count() + 1;
    (void)curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<long long>(wait, 1, 1000)), nullptr);
  }

  CURLcode result = CURLE_OK;
  int queued = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi, &queued))
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  long osError = 0;
  (void)curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osError);
  (void)curl_multi_remove_handle(multi, t.easy);

  if (stopped) return stopped;
  if (t.headArrived) return std::nullopt;
  if (result != CURLE_OK) return HopFailure{curlCause(t, result), agentNotReady(result, osError)};
  if (t.curlError[0] != '\0') return HopFailure{t.curlError};
  return HopFailure{"the agent closed the connection without an answer", true};
}
