// SPDX-License-Identifier: Apache-2.0
#include "registration_request.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "route.h"
#include "transfer.h"
#include "url.h"

// Checks the registration endpoint, sends the document to it and follows redirects until a final
// answer or a failure. `buildRequest` has libcurl parse the URL and rejects bad escapes before it
// moves URL and body into a `Request`. `sendRequest` then runs one hop per loop turn, over a
// single transfer; an answer either ends the exchange or sets the URL, target and body flag of the
// next hop. Failures of sending are worded by `sendFailureText`, and the agent's error body is
// masked before it is quoted.
std::expected<Request, std::string> buildRequest(std::string regUrl, Bytes strRegData, const Secrets& secrets) {
  const auto parseFailure = [&](std::string_view reason) {
    return std::unexpected("parse " + quoted(regUrl) + ": " + std::string(reason));
  };
  using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
  const Url handle(curl_url(), curl_url_cleanup);
  if (!handle) return parseFailure("out of memory");
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, regUrl.c_str(), 0); rc != CURLUE_OK)
    return parseFailure(curl_url_strerror(rc));
  if (const auto at = badEscape(regUrl)) {
    // `substr` stops at the end of the URL, so this may be shorter than three bytes; the range
    // tested below uses its real size.
    const std::string escape = regUrl.substr(*at, 3);
    // Never quote a piece of a password.
    if (secrets.touches(regUrl, *at, *at + escape.size())) return parseFailure("invalid URL escape in the password");
    return parseFailure("invalid URL escape \"" + escape + "\"");
  }
  // `parseFailure` reads `regUrl` by reference, so the move has to come after the last check.
  return Request{std::move(regUrl), std::move(strRegData)};
}

std::string sendFailureText(const Request& request, std::string_view cause) {
  return "Put " + quoted(request.url) + ": " + std::string(cause);
}

std::expected<Response, SendFailure> sendRequest(const Request& request, const Client& client) {
  std::string hopUrl = request.url;  // where the current hop went, once it is not the endpoint
  int redirects = 0;
  // A failure after a redirect names the hop where it happened.
  const auto fail = [&](std::string_view cause, bool transient = false,
                        std::optional<std::chrono::seconds> retryAfter = std::nullopt) {
    const std::string where = redirects > 0 ? "after a redirect to " + quoted(hopUrl) + ": " : "";
    return std::unexpected(SendFailure{sendFailureText(request, where + std::string(cause)), transient, retryAfter});
  };
  // Causes that say themselves where they happened.
  const auto failPlain = [&](std::string_view cause) {
    return std::unexpected(SendFailure{sendFailureText(request, cause), false, std::nullopt});
  };

  const auto agent = parseTarget(request.url);
  if (!agent) return fail("cannot parse the endpoint");
  auto transfer = Transfer::open({client.settings.caFile, client.settings.caDir, client.identity});
  if (!transfer) return fail(transfer.error());

  // Set once, before the loop: redirects share this time instead of each getting a fresh
  // allowance.
  const auto deadline = std::chrono::steady_clock::now() + kExchangeTimeout;
  Target target = *agent;
  bool withBody = true;
  std::optional<std::string> becameGet;  // why the registration went on as a GET, once it has
  for (;; ++redirects) {
    const Hop hop = routeHop(hopUrl, target, *agent, client.settings, withBody, request.body.view());
    const auto answer = (*transfer)->run(hop, deadline);
    if (!answer) return fail(answer.error().cause, answer.error().transient);

    const long status = answer->status;
    const RedirectMethod next = redirectMethod(status);
    // A redirect status without a Location leads nowhere, so it counts as the final answer.
    const bool final = next == RedirectMethod::kNone || answer->location.empty();
    // A GET carries no registration, whatever it is answered.
    if (final && becameGet) return failPlain(*becameGet);
    if (status >= 200 && status < 300) return Response{status};
    if (final) {
      // A body cut at the read bound may end in the first bytes of a secret.
      const std::string excerpt = answer->errorBody.size() < kErrorBodyBytes
                                      ? client.secrets.mask(answer->errorBody)
                                      : client.secrets.maskStart(answer->errorBody);
      return fail(refusalCause(status, excerpt, request.body.view()), agentBusy(status),
                  retryAfterSeconds(status, answer->retryAfter));
    }
    // `redirects` counts the hops already followed: a limit of 3 would allow four requests, and a
    // redirect in the fourth answer fails here.
    if (redirects == kMaxRedirects) return failPlain(tooManyRedirects());

    const auto nextUrl = resolveLocation(hopUrl, answer->location);
    if (!nextUrl) return fail("cannot follow a redirect to " + quoted(answer->location) + ": not a valid URL");
    const auto nextTarget = parseTarget(*nextUrl);
    if (!nextTarget || nextTarget->scheme != "https")
      return fail("refused to follow a redirect to " + quoted(*nextUrl) + ": not an https URL");
    if (next == RedirectMethod::kGet && !becameGet)
      becameGet = "the agent answered " + std::to_string(status) + " and the registration went on as a GET to " +
                  quoted(*nextUrl) + ": nothing was registered";
    // Changed only after the checks above, so that their failures are still placed at the hop that
    // answered.
    hopUrl = *nextUrl;
    target = *nextTarget;
    // Never set back to true: after a switch to GET, a later redirect that keeps the method
    // carries no body either.
    if (next == RedirectMethod::kGet) withBody = false;
  }
}
