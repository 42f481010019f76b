// SPDX-License-Identifier: Apache-2.0
#include "registration_request.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "client_identity.h"
#include "http_policy.h"
#include "settings.h"
#include "trust_store.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr long kConnectTimeoutMs = 30'000;  // the agent's name lookup included
constexpr long kKeepAliveSeconds = 30;
constexpr seconds kTlsHandshakeTimeout{10};
constexpr seconds kExchangeTimeout{60};  // first connection attempt to final head, all redirects
constexpr seconds kErrorBodyWait{2};     // for the start of a refusal's explanation
constexpr int kMaxRedirects = 10;

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Multi = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using CurlText = std::unique_ptr<char, decltype(&curl_free)>;

/// The URL in double quotes, its password masked and any control character
/// escaped, so that a failure text always stays on one log line.
std::string quoted(std::string_view url) {
  std::string text = "\"";
  for (const char c : redactUrl(url)) {
    switch (c) {
      case '"':
        text += "\\\"";
        break;
      case '\\':
        text += "\\\\";
        break;
      case '\n':
        text += "\\n";
        break;
      case '\r':
        text += "\\r";
        break;
      case '\t':
        text += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          text += escape;
        } else {
          text += c;
        }
    }
  }
  text += '"';
  return text;
}

std::string sendFailure(std::string_view url, std::string_view cause) {
  return "Put " + quoted(url) + ": " + std::string(cause);
}

/// The first '%' that starts no valid escape, if any.
std::optional<std::string> badEscape(std::string_view url) {
  for (size_t at = url.find('%'); at != std::string_view::npos; at = url.find('%', at + 1)) {
    const std::string_view escape = url.substr(at, 3);
    if (escape.size() < 3 || !std::isxdigit(static_cast<unsigned char>(escape[1])) ||
        !std::isxdigit(static_cast<unsigned char>(escape[2])))
      return std::string(escape);
  }
  return std::nullopt;
}

/// Scheme, host and port of an absolute URL as libcurl reads it.
struct Target {
  std::string scheme;
  std::string host;  // IPv6 in brackets
  std::string port;  // empty when the URL gives none
};

std::string urlPart(CURLU* handle, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(handle, which, &text, 0) != CURLUE_OK) return {};
  const CurlText owned(text, curl_free);
  return text;
}

std::optional<Target> parseTarget(const std::string& url) {
  const Url handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return Target{urlPart(handle.get(), CURLUPART_SCHEME), urlPart(handle.get(), CURLUPART_HOST),
                urlPart(handle.get(), CURLUPART_PORT)};
}

/// A Location, relative or absolute, resolved against the URL that answered
/// with it, the way libcurl resolves it.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
  const Url handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  return urlPart(handle.get(), CURLUPART_URL);
}

std::string effectivePort(const Target& target) { return target.port.empty() ? "443" : target.port; }

/// Whether two targets are the same host and port: the token goes to the
/// agent that the settings name and to no other.
bool sameAuthority(const Target& a, const Target& b) {
  return strcasecmp(a.host.c_str(), b.host.c_str()) == 0 && effectivePort(a) == effectivePort(b);
}

/// The state of one request of the exchange, written by libcurl's callbacks.
/// One object serves every hop, so that a connection kept from an earlier
/// hop never points at a stale one.
struct Transfer {
  CURL* easy = nullptr;
  std::string_view body;  // uploaded on this hop; empty for a GET
  size_t uploaded = 0;
  bool headArrived = false;
  bool readingRefusal = false;  // after a final head that is neither 2xx nor a redirect to follow
  long status = 0;
  Clock::time_point headArrivedAt;
  std::string location;  // of a redirect answer, as the agent wrote it
  std::string errorBody;
  std::optional<Clock::time_point> handshakeStartedAt;  // while a TLS handshake is under way
  std::string fallbackBundle;                           // read only for a chain that the hashed directory cannot anchor
  char curlError[CURL_ERROR_SIZE] = {};

  void startHop(std::string_view hopBody) {
    body = hopBody;
    uploaded = 0;
    headArrived = false;
    readingRefusal = false;
    status = 0;
    location.clear();
    errorBody.clear();
    handshakeStartedAt.reset();
    curlError[0] = '\0';
  }
};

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

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  const size_t n = size * count;
  const std::string_view line(data, n);
  long status = 0;
  (void)curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (line != "\r\n" && line != "\n") {
    if (status >= 300 && status < 400 && line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
      const size_t begin = line.find_first_not_of(" \t", 9);
      const size_t end = line.find_last_not_of(" \t\r\n");
      t.location = begin == std::string_view::npos || end < begin ? "" : line.substr(begin, end - begin + 1);
    }
    return n;
  }
  if (status < 200) {  // an interim head; the final one follows
    t.location.clear();
    return n;
  }
  t.headArrived = true;
  t.status = status;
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

std::string userAgent() {
  return std::string("register-service/") + REGISTER_SERVICE_VERSION + " libcurl/" +
         curl_version_info(CURLVERSION_NOW)->version;
}

std::optional<std::string> configure(CURL* easy, const ClientSettings& settings, Transfer& t,
                                     const std::string& agent) {
  Options o(easy);
  o.set(CURLOPT_ERRORBUFFER, t.curlError)
      .set(CURLOPT_NOSIGNAL, 1L)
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
      .set(CURLOPT_NOPROXY, settings.noProxy.c_str())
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

/// Runs one request until its final head has arrived (and, for a refusal,
/// the start of its body), or until it fails. Returns the cause of failure.
std::optional<std::string> runHop(CURLM* multi, Transfer& t, Clock::time_point exchangeDeadline) {
  if (const CURLMcode added = curl_multi_add_handle(multi, t.easy); added != CURLM_OK)
    return std::string(curl_multi_strerror(added));

  std::optional<std::string> stopped;
  for (int running = 1; running != 0;) {
    if (const CURLMcode performed = curl_multi_perform(multi, &running); performed != CURLM_OK) {
      stopped = curl_multi_strerror(performed);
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
        stopped = "no answer from the agent within 60 s";
        break;
      }
      if (t.handshakeStartedAt) {
        const Clock::time_point handshakeDeadline = *t.handshakeStartedAt + kTlsHandshakeTimeout;
        if (now >= handshakeDeadline) {
          stopped = "TLS handshake timed out after 10 s";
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
  (void)curl_multi_remove_handle(multi, t.easy);

  if (stopped) return stopped;
  if (t.headArrived) return std::nullopt;
  if (t.curlError[0] != '\0') return std::string(t.curlError);
  if (result != CURLE_OK) return std::string(curl_easy_strerror(result));
  return std::string("the agent closed the connection without an answer");
}

/// The options that change from one hop to the next: where to, through which
/// proxy, with which method, and the Host header as the URL writes it.
std::optional<std::string> prepareHop(CURL* easy, const ClientSettings& settings, const std::string& url,
                                      const Target& target, const Target& agent, bool withBody, std::string_view body,
                                      HeaderList& headers) {
  headers.reset();
  curl_slist* list = nullptr;
  // libcurl would make a PUT over 1 MiB wait for "100 Continue" before its body.
  list = curl_slist_append(list, "Expect:");
  // libcurl drops a port equal to the scheme's default from Host; the agent
  // sees the authority exactly as the URL gives it.
  if (list != nullptr && !target.port.empty())
    list = curl_slist_append(list, ("Host: " + target.host + ":" + target.port).c_str());
  // A redirect to another host or port drops the token.
  if (list != nullptr && !settings.token.empty() && sameAuthority(target, agent))
    list = curl_slist_append(list, ("X-Consul-Token: " + settings.token).c_str());
  if (list == nullptr) return std::string("out of memory");
  headers.reset(list);

  // localhost and loopback literals never go through a proxy.
  const std::string proxy = alwaysDirect(target.host) ? "" : settings.httpsProxy;

  Options o(easy);
  o.set(CURLOPT_URL, url.c_str()).set(CURLOPT_PROXY, proxy.c_str()).set(CURLOPT_HTTPHEADER, headers.get());
  if (withBody)
    o.set(CURLOPT_UPLOAD, 1L).set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  else
    o.set(CURLOPT_HTTPGET, 1L);
  return o.failure();
}

}  // namespace

std::optional<std::string> settingsProblem(const ClientSettings& settings) {
  for (const char c : settings.token)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return std::string("API_REGISTRY_TOKEN holds a line break or another control character");
  if (settings.clientCertificate.empty() != settings.clientKey.empty())
    return std::string("API_REGISTRY_CLIENT_CERT and API_REGISTRY_CLIENT_KEY must be set together; only ") +
           (settings.clientKey.empty() ? "API_REGISTRY_CLIENT_CERT" : "API_REGISTRY_CLIENT_KEY") + " is set";
  return std::nullopt;
}

std::expected<Request, std::string> buildRequest(std::string regUrl, std::string strRegData) {
  const auto parseFailure = [&](std::string_view reason) {
    return std::unexpected("parse " + quoted(regUrl) + ": " + std::string(reason));
  };
  const Url handle(curl_url(), curl_url_cleanup);
  if (!handle) return parseFailure("out of memory");
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, regUrl.c_str(), 0); rc != CURLUE_OK)
    return parseFailure(curl_url_strerror(rc));
  if (const auto escape = badEscape(regUrl)) return parseFailure("invalid URL escape \"" + *escape + "\"");
  return Request{std::move(regUrl), std::move(strRegData)};
}

std::expected<Response, std::string> sendRequest(const Request& request, const ClientSettings& settings) {
  const auto fail = [&](std::string_view cause) { return std::unexpected(sendFailure(request.url, cause)); };

  const Easy easy(curl_easy_init(), curl_easy_cleanup);
  const Multi multi(curl_multi_init(), curl_multi_cleanup);
  if (!easy || !multi) return fail("out of memory");

  Transfer t;
  t.easy = easy.get();
  const std::string agent = userAgent();
  if (const auto failed = configure(easy.get(), settings, t, agent)) return fail(*failed);

  if (!settings.clientCertificate.empty()) {
    const auto identity = loadClientIdentity(settings.clientCertificate, settings.clientKey);
    if (!identity) return fail(identity.error());
    curl_blob certificate{const_cast<char*>(identity->certificatePem.data()), identity->certificatePem.size(),
                          CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(identity->keyPem.data()), identity->keyPem.size(), CURL_BLOB_COPY};
    Options o(easy.get());
    o.set(CURLOPT_SSLCERT_BLOB, &certificate)
        .set(CURLOPT_SSLCERTTYPE, "PEM")
        .set(CURLOPT_SSLKEY_BLOB, &key)
        .set(CURLOPT_SSLKEYTYPE, "PEM");
    if (const auto failed = o.failure()) return fail(*failed);
  }

  const auto agentTarget = parseTarget(request.url);
  if (!agentTarget) return fail("cannot parse the endpoint");
  HeaderList headers(nullptr, curl_slist_free_all);
  const Clock::time_point deadline = Clock::now() + kExchangeTimeout;
  std::string url = request.url;
  Target target = *agentTarget;
  bool withBody = true;
  for (int redirects = 0;; ++redirects) {
    const std::string_view body = withBody ? std::string_view(request.body) : std::string_view();
    if (const auto failed = prepareHop(easy.get(), settings, url, target, *agentTarget, withBody, body, headers))
      return fail(*failed);
    t.startHop(body);
    if (const auto failed = runHop(multi.get(), t, deadline)) return fail(*failed);

    if (t.status >= 200 && t.status < 300) return Response{t.status};

    const RedirectMethod next = redirectMethod(t.status);
    if (next == RedirectMethod::kNone || t.location.empty()) return fail(statusCause(t.status, t.errorBody));
    if (redirects == kMaxRedirects) return fail("stopped after 10 redirects");

    const auto nextUrl = resolveLocation(url, t.location);
    if (!nextUrl) return fail("cannot follow a redirect to " + quoted(t.location) + ": not a valid URL");
    const auto nextTarget = parseTarget(*nextUrl);
    if (!nextTarget || nextTarget->scheme != "https")
      return fail("refused to follow a redirect to " + quoted(*nextUrl) + ": not an https URL");
    url = *nextUrl;
    target = *nextTarget;
    if (next == RedirectMethod::kGet) withBody = false;
  }
}
