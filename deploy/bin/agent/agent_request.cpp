// SPDX-License-Identifier: Apache-2.0
#include "agent/agent_request.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <optional>

#include "agent/answers.h"
#include "agent/causes.h"
#include "agent/route.h"
#include "agent/tls.h"
#include "agent/transfer.h"
#include "agent/url.h"
#include "base/duration.h"

std::expected<ClientFiles, std::string> loadClientFiles(const ClientSettings& settings) {
  ClientFiles files;
  if (!settings.clientCertificate.empty()) {
    auto loaded = loadClientIdentity(settings.clientCertificate, settings.clientKey);
    if (!loaded) return std::unexpected(loaded.error());
    files.identity = std::make_shared<const ClientIdentity>(std::move(*loaded));
  }
  auto trust = readTrustFiles(settings.caFile, settings.caDir);
  if (!trust) return std::unexpected(trust.error());
  files.caFileContent = std::move(*trust);
  return files;
}

std::string sendFailureText(std::string_view url, std::string_view cause, bool get) {
  return (get ? "Get " : "Put ") + quotedUrl(url) + ": " + std::string(cause);
}

std::expected<Response, SendFailure> sendRequest(const Request& request, const Client& client,
                                                 const SendBounds& bounds) {
  std::string hopUrl = request.url;  // where the current hop went, once it is not the endpoint
  int redirects = 0;
  bool reachedAgent = false;
  // A URL that the agent gave, as a line shows it: a Location may be long.
  const auto agentUrl = [&](std::string_view url) { return quotedUrl(client.secrets.excerpt(url, kAgentUrlBytes)); };
  // A failure after a redirect names the hop where it happened.
  const auto fail = [&](std::string_view cause, bool transient = false,
                        std::optional<std::chrono::seconds> retryAfter = std::nullopt, bool atLimit = false) {
    std::string said = (redirects > 0 ? "after a redirect to " + agentUrl(hopUrl) + ": " : "") + std::string(cause);
    return std::unexpected(SendFailure{.text = sendFailureText(request, said),
                                       .cause = std::move(said),
                                       .kind = transientIf(transient),
                                       .retryAfter = retryAfter,
                                       .reachedAgent = reachedAgent,
                                       .atConnectionLimit = atLimit});
  };
  // Causes that say themselves where they happened.
  const auto failPlain = [&](std::string_view cause) {
    return std::unexpected(SendFailure{
        .text = sendFailureText(request, cause), .cause = std::string(cause), .reachedAgent = reachedAgent});
  };

  const auto agent = request.target ? request.target : parseTarget(request.url);
  if (!agent) return fail("cannot parse the endpoint");
  std::unique_ptr<Transfer> own;
  std::unique_ptr<Transfer>& transfer = bounds.kept != nullptr ? *bounds.kept : own;
  if (!transfer) {
    auto opened = Transfer::open({client.settings.caFile, client.caFileContent, client.settings.caDir,
                                  client.identity.get(), client.settings.closeAfterEach},
                                 bounds.shared);
    if (!opened) return fail(opened.error());
    transfer = std::move(*opened);
  } else if (auto offered = transfer->offer(client.identity.get()); !offered) {
    // A kept transfer offers the client certificate as it is now, rotated
    // or not: libcurl keeps a connection made with another one for that one.
    return fail(offered.error());
  }

  // The exchange's own bound, or the stop's bound when that comes first.
  auto deadline = std::chrono::steady_clock::now() + bounds.exchange.value_or(kExchangeTimeout);
  HopFailure atDeadline = bounds.exchange ? HopFailure{"no answer from the agent within " + pauseText(*bounds.exchange),
                                                       FailureKind::kTransient}
                                          : exchangeTimedOut();
  if (bounds.until && *bounds.until < deadline) {
    deadline = *bounds.until;
    atDeadline = exchangeTimedOut(bounds.within, bounds.budget, bounds.budgetSetting);
    atDeadline.cutByBound = true;
  }
  // The agent's unknown-service text quotes the ID, escaped as Go quotes
  // it: room for the whole sentence, so that the ID in it is compared.
  const size_t notFoundBodyBytes = !request.serviceId.empty() ? kErrorBodyBytes + 2 * request.serviceId.size() : 0;
  Target target = *agent;
  bool withBody = !request.get;
  std::optional<std::string> becameGet;  // why the registration went on as a GET, once it has
  for (;; ++redirects) {
    const auto hop = routeHop(hopUrl, target, *agent, client.settings, client.token, withBody, request.body.view());
    if (!hop) return fail(hop.error());
    const auto answer = transfer->run(*hop, deadline, atDeadline, bounds.stopCame, notFoundBodyBytes,
                                      {.yieldAt = bounds.yieldAt,
                                       .yield = bounds.yield,
                                       .wakeFd = bounds.wakeFd,
                                       // A kept transfer's connection serves the next request only once
                                       // this answer has been read to its end.
                                       .wholeAnswer = request.get || bounds.kept != nullptr});
    reachedAgent = reachedAgent || answer || transfer->reachedAgent();
    if (!answer && answer.error().stopped())
      return std::unexpected(SendFailure{.text = sendFailureText(request, "stopped"),
                                         .cause = "stopped",
                                         .kind = FailureKind::kStopped,
                                         .reachedAgent = reachedAgent});
    // Port 0 is no port: no agent will ever listen there.
    if (!answer) {
      auto failed = fail(answer.error().cause, answer.error().transient() && effectivePort(target) != "0", std::nullopt,
                         answer.error().atConnectionLimit);
      failed.error().reply = answer.error().reply;
      failed.error().cutByBound = answer.error().cutByBound;
      return failed;
    }

    const long status = answer->httpStatus;
    const RedirectMethod next = redirectMethod(status);
    const bool final = next == RedirectMethod::kNone || answer->location.empty();
    // A GET carries no registration, whatever it is answered.
    if (final && becameGet) return failPlain(*becameGet);
    const auto unusable = [&](std::string_view cause) {
      auto failed = fail(cause);
      failed.error().httpStatus = status;
      failed.error().reply = Reply::kUnusable;
      return failed;
    };
    if (status >= 200 && status < 300 && answer->cut)
      return unusable("the agent's answer with status " + std::to_string(status) + " was cut short");
    if (status >= 200 && status < 300)
      return Response{.httpStatus = status,
                      .contentHash = answer->contentHash,
                      .body = std::move(answer->body),
                      .newConnection = answer->newConnection};
    // A look is the agent's own endpoint or nothing: a front that sends it
    // elsewhere does not show the registration.
    if (request.get && status >= 300 && status < 400)
      return unusable("agent answered with status " + std::to_string(status) +
                      (answer->location.empty() ? std::string() : ", a redirect to " + agentUrl(answer->location)) +
                      ", which the watch does not follow");
    // Only the agent's endpoint itself can say that it knows no such service: a 404 after a redirect, or from a server
    // that is not the agent, says nothing of the registration.
    if (status == 404 && !request.serviceId.empty() && redirects == 0 &&
        agentKnowsNoSuchService(answer->errorBody, answer->errorBodyWhole, request.serviceId))
      return Response{.httpStatus = status, .unknownService = true, .newConnection = answer->newConnection};
    if (final) {
      // A body cut at the read bound or by the wait for it may end in the
      // first bytes of a secret.
      const std::string excerpt =
          answer->errorBodyWhole ? client.secrets.mask(answer->errorBody) : client.secrets.maskStart(answer->errorBody);
      std::string cause =
          refusalCause(status, excerpt, request.body.view(), !request.deregistration && !request.get, client.secrets);
      if ((status == 401 || status == 403) && client.token.empty() && client.settings.agentClient.token)
        cause +=
            "; no token was sent: CONSUL_HTTP_TOKEN and CONSUL_HTTP_TOKEN_FILE are the agent's own client's, "
            "which this tool does not read; set API_REGISTRY_TOKEN or API_REGISTRY_TOKEN_FILE";
      const bool atLimit = agentAtConnectionLimit(status, answer->errorBody);
      if (atLimit) cause += ": " + connectionLimitAdvice();
      auto refused = fail(cause, agentBusy(status), retryAfterSeconds(status, answer->retryAfter), atLimit);
      refused.error().httpStatus = status;
      refused.error().reply = Reply::kRefusal;
      refused.error().unknownCheck = agentKnowsNoSuchCheck(status, answer->errorBody);
      return refused;
    }
    if (redirects == kMaxRedirects) return failPlain(tooManyRedirects());

    const auto nextUrl = resolveLocation(hopUrl, answer->location);
    if (!nextUrl)
      return fail("cannot follow a redirect to " + agentUrl(answer->location) + ": not a valid URL (" +
                  nextUrl.error() + ")");
    const auto nextTarget = parseTarget(*nextUrl);
    if (!nextTarget || nextTarget->scheme != "https")
      return fail("refused to follow a redirect to " + agentUrl(*nextUrl) + ": not an https URL");
    if (next == RedirectMethod::kGet && !becameGet)
      becameGet = "the agent answered " + std::to_string(status) + " and the " +
                  (request.deregistration ? "deregistration" : "registration") + " went on as a GET to " +
                  agentUrl(*nextUrl) + ": nothing was " + (request.deregistration ? "deregistered" : "registered");
    hopUrl = *nextUrl;
    target = *nextTarget;
    if (next == RedirectMethod::kGet) withBody = false;
  }
}
