// SPDX-License-Identifier: Apache-2.0
#include "registration_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "client_identity.h"
#include "http_policy.h"
#include "json_fault.h"
#include "log_line.h"
#include "transfer.h"
#include "url_text.h"

namespace {

constexpr std::chrono::seconds kExchangeTimeout{60};  // first connection attempt to final head, all redirects
constexpr int kMaxRedirects = 10;

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Multi = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

std::string userAgent() {
  return std::string("register-service/") + REGISTER_SERVICE_VERSION + " libcurl/" +
         curl_version_info(CURLVERSION_NOW)->version;
}

/// The start of a refusal's body with the run's secrets masked before it is
/// cut, so that no part of one can show. A body cut at the read bound may
/// end in the first bytes of a secret: those go as well.
std::string maskedRefusal(std::string_view body, const std::vector<std::string>& secrets) {
  std::string text = maskSecrets(body, secrets);
  if (body.size() < kErrorBodyBytes) return text;
  for (const std::string_view secret : secrets) {
    if (secret.empty()) continue;
    for (size_t k = std::min(secret.size() - 1, text.size()); k > 0; --k)
      if (std::string_view(text).ends_with(secret.substr(0, k))) {
        text.resize(text.size() - k);
        break;
      }
  }
  return text;
}

/// A refusal's cause. When the agent could not decode the document, the
/// cause also says where the document stops being JSON, which the agent's
/// own text does not.
std::string refusalCause(const Transfer& t, std::string_view document, const std::vector<std::string>& secrets) {
  std::string cause = statusCause(t.status, maskedRefusal(t.errorBody, secrets));
  if (t.status == 400 && t.errorBody.starts_with("Request decode failed"))
    if (const auto fault = jsonFault(document)) cause += " (the document is not valid JSON at " + *fault + ")";
  return cause;
}

/// The agent's "retry later" statuses, and the pause that 429 and 503 may ask for.
bool agentBusy(long status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::optional<std::chrono::seconds> retryAfterSeconds(long status, std::string_view value) {
  if (status != 429 && status != 503) return std::nullopt;
  unsigned long long seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (error != std::errc() || end != value.data() + value.size() || value.empty() || seconds > 86'400)
    return std::nullopt;
  return std::chrono::seconds(seconds);
}

/// Where a hop goes. The agent's own host and port, when its certificate
/// names another host, is reached under that name: the URL libcurl gets
/// carries it (so it is verified and sent as SNI) and the connection still
/// goes to the address that the settings give.
Hop hopTo(const std::string& url, const Target& target, const Target& agent, const ClientSettings& settings,
          bool withBody) {
  Hop hop{url, target, "", withBody};
  if (settings.tlsServerName.empty() || !sameAuthority(target, agent)) return hop;
  if (const auto renamed = withHost(url, settings.tlsServerName)) {
    const std::string port = effectivePort(target);
    hop.url = *renamed;
    hop.connectTo = settings.tlsServerName + ":" + port + ":" + target.host + ":" + port;
  }
  return hop;
}

}  // namespace

std::expected<Request, std::string> buildRequest(std::string regUrl, Bytes strRegData,
                                                 const std::vector<std::string>& secrets) {
  const auto parseFailure = [&](std::string_view reason) {
    return std::unexpected("parse " + quoted(regUrl) + ": " + std::string(reason));
  };
  using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
  const Url handle(curl_url(), curl_url_cleanup);
  if (!handle) return parseFailure("out of memory");
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, regUrl.c_str(), 0); rc != CURLUE_OK)
    return parseFailure(curl_url_strerror(rc));
  if (const auto at = badEscape(regUrl)) {
    const std::string escape = regUrl.substr(*at, 3);
    // Never quote a piece of a password.
    const bool secret = std::ranges::any_of(secrets, [&](const std::string& s) {
      for (size_t found = regUrl.find(s); !s.empty() && found != std::string::npos; found = regUrl.find(s, found + 1))
        if (found < *at + escape.size() && *at < found + s.size()) return true;
      return false;
    });
    return parseFailure(secret ? "invalid URL escape in the password" : "invalid URL escape \"" + escape + "\"");
  }
  return Request{std::move(regUrl), std::move(strRegData)};
}

std::expected<Response, SendFailure> sendRequest(const Request& request, const ClientSettings& settings) {
  std::string hopUrl = request.url;  // where the current hop went, once it is not the endpoint
  int redirects = 0;
  // A failure after a redirect names the hop where it happened.
  const auto fail = [&](std::string_view cause, bool transient = false,
                        std::optional<std::chrono::seconds> retryAfter = std::nullopt) {
    std::string text = "Put " + quoted(request.url) + ": ";
    if (redirects > 0) text += "after a redirect to " + quoted(hopUrl) + ": ";
    return std::unexpected(SendFailure{text + std::string(cause), transient, retryAfter});
  };
  // Causes that say themselves where they happened.
  const auto failPlain = [&](std::string_view cause) {
    return std::unexpected(SendFailure{"Put " + quoted(request.url) + ": " + std::string(cause), false, std::nullopt});
  };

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
    if (const auto failed = offerClientIdentity(easy.get(), *identity)) return fail(*failed);
  }

  const auto agentTarget = parseTarget(request.url);
  if (!agentTarget) return fail("cannot parse the endpoint");
  HeaderList headers(nullptr, curl_slist_free_all);
  HeaderList connectTo(nullptr, curl_slist_free_all);
  const Clock::time_point deadline = Clock::now() + kExchangeTimeout;
  Target target = *agentTarget;
  bool withBody = true;
  std::optional<std::string> becameGet;  // why the registration went on as a GET, once it has
  for (;; ++redirects) {
    const std::string_view body = withBody ? request.body.view() : std::string_view();
    const Hop hop = hopTo(hopUrl, target, *agentTarget, settings, withBody);
    if (const auto failed = prepareHop(easy.get(), settings, hop, *agentTarget, body, headers, connectTo))
      return fail(*failed);
    t.startHop(body);
    if (const auto failed = runHop(multi.get(), t, deadline)) return fail(failed->cause, failed->transient);

    const RedirectMethod next = redirectMethod(t.status);
    const bool final = next == RedirectMethod::kNone || t.location.empty();
    // A GET carries no registration, whatever it is answered.
    if (final && becameGet) return failPlain(*becameGet);
    if (t.status >= 200 && t.status < 300) return Response{t.status};
    if (final)
      return fail(refusalCause(t, request.body.view(), settings.secrets), agentBusy(t.status),
                  retryAfterSeconds(t.status, t.retryAfter));
    if (redirects == kMaxRedirects) return failPlain("stopped after 10 redirects");

    const auto nextUrl = resolveLocation(hopUrl, t.location);
    if (!nextUrl) return fail("cannot follow a redirect to " + quoted(t.location) + ": not a valid URL");
    const auto nextTarget = parseTarget(*nextUrl);
    if (!nextTarget || nextTarget->scheme != "https")
      return fail("refused to follow a redirect to " + quoted(*nextUrl) + ": not an https URL");
    if (next == RedirectMethod::kGet && !becameGet)
      becameGet = "the agent answered " + std::to_string(t.status) + " and the registration went on as a GET to " +
                  quoted(*nextUrl) + ": nothing was registered";
    hopUrl = *nextUrl;
    target = *nextTarget;
    if (next == RedirectMethod::kGet) withBody = false;
  }
}
