// SPDX-License-Identifier: Apache-2.0
#include "agent/causes.h"

#include <cerrno>

#include "base/duration.h"
#include "base/one_line.h"
#include "document/json_document.h"

namespace {

/// Outcomes that say the agent is not there or not up yet: a later attempt
/// may meet it ready.
bool agentNotReady(CURLcode result, long osError) {
  // The curl result decides first, and osError counts only for results not listed here. A failed
  // verification returns false whatever osError holds, so an errno left by the same transfer
  // cannot turn a bad certificate into a retry.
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

/// A connection that the agent ended in the midst of its handshake, with no
/// alert and no word: how the agent refuses a client address past its
/// connection limit.
bool cutByTheAgent(const HopEnd& end) {
  if (!end.handshakeCut || !end.peerAlert.empty()) return false;
  switch (end.result) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string connectionLimitAdvice() {
  return "the agent's per-client connection limit (limits.http_max_conns_per_client, 200 by default, counted per "
         "source address): raise it, give the services their own addresses, or set API_REGISTRY_WATCH=poll";
}

// curlFailure asks this again before it blames a missing store, so that an empty store is not
// named for a timeout or a refused connection.
bool trustStoreMayBeWhy(CURLcode result) {
  return result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CACERT_BADFILE ||
         result == CURLE_SSL_CONNECT_ERROR;
}

HopFailure curlFailure(const HopEnd& end) {
  const std::string text(end.errorBuffer.empty() ? std::string_view(curl_easy_strerror(end.result)) : end.errorBuffer);
  const auto explained = [&](const std::string& cause, bool transient) {
    return HopFailure{cause + " (" + text + ")", transientIf(transient)};
  };
  const auto contains = [&](std::string_view part) { return text.find(part) != std::string::npos; };
  // A fatal alert is the peer's refusal of this client (its certificate, its
  // CA, its protocol): the next attempt would meet it again. After the
  // handshake it may reach libcurl only as a failed socket call, so the
  // alert is named when libcurl's text does not.
  if (!end.peerAlert.empty()) {
    if (end.peerAlert == "unknown CA" && end.identityOffered)
      return explained(
          "the agent refused the client certificate of API_REGISTRY_CLIENT_CERT: its issuer is not one that the "
          "agent trusts",
          false);
    const bool wantsCertificate =
        end.peerAlert == "certificate required" || (end.certificateRequested && end.peerAlert == "handshake failure");
    if (wantsCertificate && !end.identityOffered)
      return explained(
          "the agent requires a client certificate and none was offered: set API_REGISTRY_CLIENT_CERT and "
          "API_REGISTRY_CLIENT_KEY" +
              std::string(end.agentClient.certificate
                              ? " (CONSUL_CLIENT_CERT and CONSUL_CLIENT_KEY are the agent's own client's, which this "
                                "tool does not read)"
                              : ""),
          false);
    if (contains("alert")) return {text};
    return explained("the TLS peer ended the connection with the alert " + inQuotes(end.peerAlert), false);
  }
  // A proxy that refuses the tunnel (403 forbidden, 407 wants credentials)
  // refuses it the same way next time; one that cannot be reached may yet
  // come up.
  if (end.proxyStatus >= 400 && end.proxyStatus < 500) {
    if (end.proxyVariable.empty()) return {text};
    return explained("the proxy that " + std::string(end.proxyVariable) +
                         " names refused the tunnel: the agent is reached through it, and NO_PROXY with the agent's "
                         "host reaches it directly",
                     false);
  }
  if (!end.proxyVariable.empty() && end.proxyStatus == 0 &&
      (end.result == CURLE_COULDNT_CONNECT || end.result == CURLE_COULDNT_RESOLVE_PROXY))
    return explained("the proxy that " + std::string(end.proxyVariable) + " names cannot be reached", true);
  if (end.result == CURLE_OUT_OF_MEMORY)
    return {"the agent's answer has a header line longer than libcurl accepts (" + text + ")"};
  if (end.result == CURLE_SSL_CONNECT_ERROR && contains("wrong version number") && !end.proxyVariable.empty()) {
    const std::string proxy = "the proxy that " + std::string(end.proxyVariable) + " names";
    if (end.tlsProxy && end.proxyStatus == 0)
      return explained(proxy + " does not speak TLS: give it as http://, the form that most proxies take", false);
    return explained(proxy +
                         " accepted the tunnel, but what answers through it speaks plain HTTP, not HTTPS: the proxy "
                         "may be answering for itself rather than passing the connection on to the agent",
                     false);
  }
  if (!end.missingSystemStore.empty() && trustStoreMayBeWhy(end.result))
    return explained("the system's trust store at " + std::string(end.missingSystemStore) +
                         " is missing or empty: install the ca-certificates package, or set SSL_CERT_FILE to a "
                         "bundle that holds the agent's CA",
                     false);
  if (end.result == CURLE_SSL_CONNECT_ERROR && contains("wrong version number"))
    return explained(
        "the agent's port answers in plain HTTP, not HTTPS: API_REGISTRY_PORT may name the agent's HTTP port "
        "rather than its HTTPS one",
        false);
  if (end.result == CURLE_PEER_FAILED_VERIFICATION && contains("subject name") && !end.certificateNames.empty())
    return explained("the agent's certificate carries " + end.certificateNames +
                         ", not the name connected to; set API_REGISTRY_TLS_SERVER_NAME to one of them to verify it "
                         "under that name",
                     false);
  if (end.result == CURLE_PEER_FAILED_VERIFICATION && !end.untrustedIssuer.empty())
    return explained("the agent's certificate is issued by " + inQuotes(end.untrustedIssuer) + ", which " +
                         (end.trustStore.empty() ? std::string("the trust store") : std::string(end.trustStore)) +
                         " does not hold" +
                         (end.agentClient.trust
                              ? "; CONSUL_CACERT and CONSUL_CAPATH are the agent's own client's, which this tool does "
                                "not read: give the CA in SSL_CERT_FILE or SSL_CERT_DIR"
                              : ""),
                     false);
  // Not through a TLS proxy's own handshake: only then is the cut the agent's.
  if (cutByTheAgent(end) && !(end.tlsProxy && end.proxyStatus == 0)) {
    HopFailure cut = explained(
        "the agent closed the connection during the TLS handshake, as it does past " + connectionLimitAdvice(), true);
    cut.atConnectionLimit = true;
    return cut;
  }
  const bool transient = agentNotReady(end.result, end.osError);
  if (end.result == CURLE_COULDNT_RESOLVE_HOST && end.defaultHost && end.agentClient.address)
    return explained(
        "the default host does not resolve: API_REGISTRY_ADDR is unset, and CONSUL_HTTP_ADDR is set, which this "
        "tool does not read; give the agent's host in API_REGISTRY_ADDR and its port in API_REGISTRY_PORT",
        transient);
  if (end.result == CURLE_COULDNT_RESOLVE_HOST && end.defaultHost)
    return explained("the default host does not resolve: API_REGISTRY_ADDR is unset; set it to the agent's host",
                     transient);
  // An interim head (101, 199) after which the agent wrote or closed: no
  // final answer will follow, this time or the next.
  if ((end.result == CURLE_WRITE_ERROR || end.result == CURLE_GOT_NOTHING) && end.lastStatus > 0 &&
      end.lastStatus < 200)
    return {"the agent answered with status " + std::to_string(end.lastStatus) +
            ", an interim answer that ends the exchange, to a request that asked for no protocol switch"};
  return {text, transientIf(transient)};
}

std::string stopBoundText(std::chrono::milliseconds within, std::optional<std::chrono::milliseconds> budget,
                          std::string_view setting) {
  const std::string named = std::string(setting.empty() ? "API_REGISTRY_STOP_TIMEOUT" : setting) + ", ";
  if (budget && pauseText(*budget) != pauseText(within))
    return pauseText(within) + ", its share of " + named + pauseText(*budget);
  return named + pauseText(within);
}

HopFailure exchangeTimedOut(std::optional<std::chrono::milliseconds> within,
                            std::optional<std::chrono::milliseconds> budget, std::string_view setting) {
  if (within)
    return {"no answer from the agent within " + stopBoundText(*within, budget, setting), FailureKind::kTransient};
  return {"no answer from the agent within " + pauseText(kExchangeTimeout), FailureKind::kTransient};
}

HopFailure handshakeTimedOut(std::string_view proxyVariable) {
  if (!proxyVariable.empty())
    return {"the proxy that " + std::string(proxyVariable) + " names did not answer the TLS handshake within " +
            pauseText(kTlsHandshakeTimeout) +
            ": it may not speak TLS; give it as http://, the form that most "
            "proxies take"};
  return {"TLS handshake timed out after " + pauseText(kTlsHandshakeTimeout), FailureKind::kTransient};
}

std::string tooManyRedirects() { return "stopped after " + std::to_string(kMaxRedirects) + " redirects"; }

std::string statusCause(long status, std::string_view bodyStart) {
  std::string cause = "agent answered with status " + std::to_string(status);

  // The agent's own explanation, on one line: control bytes become blanks
  // and runs of blanks fold into one.
  std::string excerpt;
  for (const char c : bodyStart) {
    // The cast matters where char is signed: the bytes of a UTF-8 character above 0x7f would be
    // negative there and pass for control bytes.
    const bool blank = static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ';
    if (blank) {
      // Blanks at the start are dropped, since the excerpt is still empty. "\tInvalid\r\n
      // address\n" becomes "Invalid address " here, and the loop below takes off the last blank.
      if (!excerpt.empty() && excerpt.back() != ' ') excerpt += ' ';
    } else {
      excerpt += c;
    }
  }
  while (!excerpt.empty() && excerpt.back() == ' ') excerpt.pop_back();
  if (excerpt.empty()) return cause;

  // The limit is tested after folding, so dropped blanks do not use it up, and the dots come on
  // top of it.
  if (excerpt.size() > kErrorExcerptBytes) {
    excerpt.resize(wholeCharacters(excerpt, kErrorExcerptBytes));
    excerpt += "...";
  }
  return cause + ": " + excerpt;
}

std::string refusalCause(long status, std::string_view bodyStart, std::string_view document, bool registration,
                         const Secrets& secrets) {
  std::string cause = statusCause(status, bodyStart);
  const auto said = [&](std::string_view part) { return bodyStart.find(part) != std::string_view::npos; };
  // The hints below explain a registration's document, so any other refusal keeps the plain status
  // line.
  if (status != 400 || !registration) return cause;
  // The agent's configuration file wraps a service in {"service": ...}; its
  // registration endpoint takes the inner object, and says so obliquely.
  if ((said("Missing service name") || (said("unknown field") && (said("service") || said("Service")))))
    if (soleMemberIs(document, "service"))
      return cause +
             " (the document is in the agent's configuration file form, {\"service\": {...}}: the registration "
             "endpoint takes the inner object alone)";
  // The byte order mark is looked for before the parser runs, so that the mark itself is named as
  // the cause.
  if (bodyStart.starts_with("Request decode failed") && document.starts_with(kByteOrderMark))
    return cause + " (" + std::string(kByteOrderMarkCause) + ")";
  if (bodyStart.starts_with("Request decode failed"))
    if (const auto fault = jsonFault(document))
      // The parser's reason may quote the document, and a secret in it.
      cause += " (" + notJsonText(*fault, document, secrets) + ")";
  // If jsonFault finds nothing, the agent refused a document that parses, and its own words stand
  // without a hint.
  return cause;
}
