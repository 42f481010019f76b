// SPDX-License-Identifier: Apache-2.0
#include "agent/causes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "secrets_of.h"

TEST(StatusCause, OneBoundedLine) {
  EXPECT_EQ(statusCause(500, ""), "agent answered with status 500");
  EXPECT_EQ(statusCause(400, "Invalid check:\r\n  TTL must be > 0\n"),
            "agent answered with status 400: Invalid check: TTL must be > 0");
  EXPECT_EQ(statusCause(403, "\n\t \n"), "agent answered with status 403");

  const std::string longBody(1000, 'x');
  EXPECT_EQ(statusCause(500, longBody),
            "agent answered with status 500: " + std::string(kErrorExcerptBytes, 'x') + "...");

  // A multi-byte character that straddles the bound is left out whole.
  // Exactly the bound: whole, with nothing cut.
  EXPECT_EQ(statusCause(500, std::string(kErrorExcerptBytes, 'x')),
            "agent answered with status 500: " + std::string(kErrorExcerptBytes, 'x'));
  const std::string straddling = std::string(kErrorExcerptBytes - 1, 'x') + "\xc3\xa9" + "tail";
  EXPECT_EQ(statusCause(500, straddling),
            "agent answered with status 500: " + std::string(kErrorExcerptBytes - 1, 'x') + "...");
}

// What is tried again: the agent not there or not up yet, and nothing that
// the next attempt would meet again.
HopEnd end(CURLcode result, long osError, const char* errorBuffer, long lastStatus = 0, long proxyStatus = 0,
           const char* peerAlert = "") {
  return {result, osError, errorBuffer, lastStatus, proxyStatus, peerAlert};
}

TEST(CurlFailure, CauseAndWhetherItIsTransient) {
  struct Case {
    HopEnd end;
    const char* cause;  // nullptr: not checked
    bool transient;
  };
  const Case cases[] = {
      {end(CURLE_COULDNT_RESOLVE_HOST, 0, "Could not resolve host: registry"), "Could not resolve host: registry",
       true},
      {end(CURLE_COULDNT_CONNECT, ECONNREFUSED, ""), "Couldn't connect to server", true},
      {end(CURLE_OPERATION_TIMEDOUT, 0, "Resolving timed out after 30000 milliseconds"),
       "Resolving timed out after 30000 milliseconds", true},
      {end(CURLE_GOT_NOTHING, 0, "Empty reply from server"), "Empty reply from server", true},
      {end(CURLE_RECV_ERROR, ECONNRESET, "Recv failure: Connection reset by peer"),
       "Recv failure: Connection reset by peer", true},
      {end(CURLE_PEER_FAILED_VERIFICATION, ECONNRESET, "SSL: no alternative certificate subject name matches"),
       "SSL: no alternative certificate subject name matches", false},
      {end(CURLE_SSL_CONNECT_ERROR, ECONNRESET, "OpenSSL SSL_connect: Connection reset by peer"),
       "OpenSSL SSL_connect: Connection reset by peer", true},
      // What the agent's plain-HTTP port answers a TLS handshake with.
      {end(CURLE_SSL_CONNECT_ERROR, 0, "error:0A00010B:SSL routines::wrong version number"),
       "the agent's port answers in plain HTTP, not HTTPS: API_REGISTRY_PORT may name the agent's HTTP port rather "
       "than its HTTPS one (error:0A00010B:SSL routines::wrong version number)",
       false},
      {end(CURLE_SSL_CERTPROBLEM, 0, ""), "Problem with the local SSL certificate", false},
      {end(CURLE_OUT_OF_MEMORY, ECONNRESET, "Too large response headers: 307200 > 307200"),
       "the agent's answer has a header line longer than libcurl accepts (Too large response headers: 307200 > "
       "307200)",
       false},
      {end(CURLE_WRITE_ERROR, 0, "", 101), nullptr, false},
      // TLS 1.3 sends the refusal of a client certificate after the
      // handshake: a receive error, and sometimes only a failed socket call.
      {end(CURLE_RECV_ERROR, 0,
           "OpenSSL SSL_read: error:0A00045C:SSL routines::tlsv13 alert certificate required, errno 0", 0, 0,
           "certificate required"),
       "the agent requires a client certificate and none was offered: set API_REGISTRY_CLIENT_CERT and "
       "API_REGISTRY_CLIENT_KEY (OpenSSL SSL_read: error:0A00045C:SSL routines::tlsv13 alert certificate required, "
       "errno 0)",
       false},
      {HopEnd{.result = CURLE_RECV_ERROR,
              .errorBuffer = "OpenSSL SSL_read: error:0A000418:SSL routines::tlsv1 alert unknown ca, errno 0",
              .peerAlert = "unknown CA",
              .identityOffered = true},
       "the agent refused the client certificate of API_REGISTRY_CLIENT_CERT: its issuer is not one that the agent "
       "trusts (OpenSSL SSL_read: error:0A000418:SSL routines::tlsv1 alert unknown ca, errno 0)",
       false},
      // An interim head, then the connection closed: no final answer will come.
      {end(CURLE_GOT_NOTHING, 0, "Empty reply from server", 101),
       "the agent answered with status 101, an interim answer that ends the exchange, to a request that asked for "
       "no protocol switch",
       false},
      // Plain HTTP where TLS was expected: from a proxy spoken to over TLS, or through a tunnel.
      {HopEnd{.result = CURLE_SSL_CONNECT_ERROR,
              .errorBuffer = "error:0A00010B:SSL routines::wrong version number",
              .proxyVariable = "HTTPS_PROXY",
              .tlsProxy = true},
       "the proxy that HTTPS_PROXY names does not speak TLS: give it as http://, the form that most proxies take "
       "(error:0A00010B:SSL routines::wrong version number)",
       false},
      {HopEnd{.result = CURLE_SSL_CONNECT_ERROR,
              .errorBuffer = "error:0A00010B:SSL routines::wrong version number",
              .proxyStatus = 200,
              .proxyVariable = "HTTPS_PROXY"},
       "the proxy that HTTPS_PROXY names accepted the tunnel, but what answers through it speaks plain HTTP, not "
       "HTTPS: the proxy may be answering for itself rather than passing the connection on to the agent "
       "(error:0A00010B:SSL routines::wrong version number)",
       false},
      // No system trust store at all.
      {HopEnd{.result = CURLE_SSL_CACERT_BADFILE,
              .errorBuffer = "error setting certificate verify locations",
              .missingSystemStore = "/etc/ssl/certs"},
       "the system's trust store at /etc/ssl/certs is missing or empty: install the ca-certificates package, or set "
       "SSL_CERT_FILE to a bundle that holds the agent's CA (error setting certificate verify locations)",
       false},
      // The agent's own client's variable, set in place of ours.
      {HopEnd{.result = CURLE_COULDNT_RESOLVE_HOST,
              .errorBuffer = "Could not resolve host: registry",
              .defaultHost = true,
              .agentClient = {.address = true}},
       "the default host does not resolve: API_REGISTRY_ADDR is unset, and CONSUL_HTTP_ADDR is set, which this tool "
       "does not read; give the agent's host in API_REGISTRY_ADDR and its port in API_REGISTRY_PORT (Could not "
       "resolve host: registry)",
       true},
      // TLS 1.2 refuses a missing client certificate with a handshake failure.
      {HopEnd{.result = CURLE_SSL_CONNECT_ERROR,
              .errorBuffer = "error:0A000410:SSL routines::sslv3 alert handshake failure",
              .peerAlert = "handshake failure",
              .certificateRequested = true},
       "the agent requires a client certificate and none was offered: set API_REGISTRY_CLIENT_CERT and "
       "API_REGISTRY_CLIENT_KEY (error:0A000410:SSL routines::sslv3 alert handshake failure)",
       false},
      // Verification: the names the certificate carries, the issuer no anchor vouched for.
      {HopEnd{.result = CURLE_PEER_FAILED_VERIFICATION,
              .errorBuffer = "SSL: no alternative certificate subject name matches target host name '10.0.0.1'",
              .certificateNames = "DNS:client.dc1.example, DNS:localhost, IP:127.0.0.1"},
       "the agent's certificate carries DNS:client.dc1.example, DNS:localhost, IP:127.0.0.1, not the name connected "
       "to; set API_REGISTRY_TLS_SERVER_NAME to one of them to verify it under that name (SSL: no alternative "
       "certificate subject name matches target host name '10.0.0.1')",
       false},
      {HopEnd{.result = CURLE_PEER_FAILED_VERIFICATION,
              .errorBuffer = "SSL certificate problem: unable to get local issuer certificate",
              .untrustedIssuer = "Cluster CA",
              .trustStore = "SSL_CERT_FILE /etc/ca.pem"},
       "the agent's certificate is issued by \"Cluster CA\", which SSL_CERT_FILE /etc/ca.pem does not hold (SSL "
       "certificate problem: unable to get local issuer certificate)",
       false},
      // The proxy, by the variable that named it.
      {HopEnd{.result = CURLE_COULDNT_CONNECT,
              .errorBuffer = "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server",
              .proxyVariable = "https_proxy"},
       "the proxy that https_proxy names cannot be reached (Failed to connect to 127.0.0.1 port 1 after 0 ms: "
       "Couldn't connect to server)",
       true},
      {HopEnd{.result = CURLE_COULDNT_CONNECT,
              .errorBuffer = "CONNECT tunnel failed, response 407",
              .proxyStatus = 407,
              .proxyVariable = "HTTPS_PROXY"},
       "the proxy that HTTPS_PROXY names refused the tunnel: the agent is reached through it, and NO_PROXY with the "
       "agent's host reaches it directly (CONNECT tunnel failed, response 407)",
       false},
      // The default host, when API_REGISTRY_ADDR is unset: it may yet resolve.
      {HopEnd{.result = CURLE_COULDNT_RESOLVE_HOST,
              .errorBuffer = "Could not resolve host: registry",
              .defaultHost = true},
       "the default host does not resolve: API_REGISTRY_ADDR is unset; set it to the agent's host (Could not resolve "
       "host: registry)",
       true},
      {end(CURLE_RECV_ERROR, ENOTCONN, "getpeername() failed with errno 107: Transport endpoint is not connected", 0, 0,
           "unknown CA"),
       "the TLS peer ended the connection with the alert \"unknown CA\" (getpeername() failed with errno 107: "
       "Transport endpoint is not connected)",
       false},
      // A proxy that refuses the tunnel refuses it next time too; one that
      // cannot reach the agent yet may not.
      {end(CURLE_COULDNT_CONNECT, 0, "CONNECT tunnel failed, response 403", 0, 403),
       "CONNECT tunnel failed, response 403", false},
      {end(CURLE_COULDNT_CONNECT, 0, "CONNECT tunnel failed, response 407", 0, 407),
       "CONNECT tunnel failed, response 407", false},
      {end(CURLE_COULDNT_CONNECT, 0, "CONNECT tunnel failed, response 502", 0, 502),
       "CONNECT tunnel failed, response 502", true},
  };
  for (const Case& c : cases) {
    const HopFailure failure = curlFailure(c.end);
    SCOPED_TRACE(std::to_string(c.end.result) + " " + std::string(c.end.errorBuffer));
    if (c.cause != nullptr) {
      EXPECT_EQ(failure.cause, c.cause);
    }
    EXPECT_EQ(failure.transient(), c.transient);
  }
}

TEST(Bounds, TextsSayTheBoundsInForce) {
  EXPECT_EQ(exchangeTimedOut().cause, "no answer from the agent within 60s");
  EXPECT_TRUE(exchangeTimedOut().transient());
  EXPECT_EQ(handshakeTimedOut().cause, "TLS handshake timed out after 10s");
  EXPECT_EQ(tooManyRedirects(), "stopped after 10 redirects");
}

TEST(RefusalCause, PointsOutWhereTheDocumentStopsBeingJson) {
  EXPECT_EQ(refusalCause(400, "Request decode failed: invalid character '}'", "{\"a\":1,}", true, Secrets()),
            "agent answered with status 400: Request decode failed: invalid character '}' (the document is not "
            "valid JSON at line 1, column 8: syntax error while parsing object key - unexpected '}'; expected string "
            "literal)");
  EXPECT_EQ(refusalCause(400, "Request decode failed: unknown field", "{}", true, Secrets()),
            "agent answered with status 400: Request decode failed: unknown field");
  EXPECT_EQ(refusalCause(500, "Request decode failed", "{", true, Secrets()),
            "agent answered with status 500: Request decode failed");
  // A deregistration sends no document: nothing to point out in it.
  EXPECT_EQ(refusalCause(400, "Request decode failed", "", false, Secrets()),
            "agent answered with status 400: Request decode failed");
  // A template in the agent's configuration-file language.
  EXPECT_EQ(refusalCause(400, "Request decode failed: invalid character 's'", "service {\n  name = \"web\"\n}\n", true,
                         Secrets()),
            "agent answered with status 400: Request decode failed: invalid character 's' (the document is not "
            "valid JSON at line 1, column 1: syntax error while parsing value - invalid literal; last read: 's'; it "
            "is written in the agent's configuration-file language, and the API takes JSON: write the service as a "
            "JSON object)");
}

// Only the agent's own words for an unknown service make a 404 the state
// that a stop wants.
// The parser's reason quotes what it read last: a token that the template
// holds is masked there, also where the reason is cut through it.
TEST(RefusalCause, SecretInTheParsersReasonIsMasked) {
  const std::string token = "6f2b9c1e-5d4a-4c3b-9a8f-7e6d5c4b3a21";
  for (const std::string& lead : {std::string(), std::string(20, 'p')}) {
    const std::string document = "{\"Token\": \"" + lead + token + "\n\"}";
    const std::string cause =
        refusalCause(400, "Request decode failed: invalid character", document, true, secretsOf({token}));
    SCOPED_TRACE(cause);
    EXPECT_NE(cause.find("not valid JSON at line 1"), std::string::npos);
    for (size_t at = 0; at + 4 <= token.size(); ++at) EXPECT_EQ(cause.find(token.substr(at, 4)), std::string::npos);
  }
}

// Two documents the agent refuses in its own words, said plainly: one with a
// byte order mark, and one in the form of the agent's configuration file.
TEST(RefusalCause, DocumentsInTheWrongForm) {
  const std::string bom = "\xef\xbb\xbf{\"Name\": \"web\"}";
  EXPECT_EQ(refusalCause(400, "Request decode failed: invalid character", bom, true, Secrets()),
            "agent answered with status 400: Request decode failed: invalid character (the document starts with a "
            "UTF-8 byte order mark, which the agent cannot decode: save the template without it)");
  const std::string wrapped = R"({"SERVICE": {"Name": "web"}})";
  const std::string inForm =
      " (the document is in the agent's configuration file form, {\"service\": {...}}: the registration endpoint "
      "takes the inner object alone)";
  EXPECT_EQ(refusalCause(400, "Missing service name", wrapped, true, Secrets()),
            "agent answered with status 400: Missing service name" + inForm);
  EXPECT_EQ(refusalCause(400, "Request decode failed: json: unknown field \"service\"", wrapped, true, Secrets()),
            "agent answered with status 400: Request decode failed: json: unknown field \"service\"" + inForm);
  // Another member beside it, or another status: the agent's words alone.
  EXPECT_EQ(refusalCause(400, "Missing service name", R"({"service": {}, "x": 1})", true, Secrets()),
            "agent answered with status 400: Missing service name");
  EXPECT_EQ(refusalCause(500, "Missing service name", wrapped, true, Secrets()),
            "agent answered with status 500: Missing service name");
}

TEST(CurlFailure, AHandshakeThatTheAgentCutNamesItsConnectionLimit) {
  const std::string limit =
      "the agent closed the connection during the TLS handshake, as it does past the agent's per-client connection "
      "limit (limits.http_max_conns_per_client, 200 by default, counted per source address): raise it, give the "
      "services their own addresses, or set API_REGISTRY_WATCH=poll (";
  struct Case {
    HopEnd end;
    bool named;
  };
  const Case cases[] = {
      // Closed with a FIN or a reset while the client waits for the server's hello.
      {HopEnd{.result = CURLE_SSL_CONNECT_ERROR,
              .errorBuffer = "OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to registry:8501 ",
              .handshakeCut = true},
       true},
      {HopEnd{.result = CURLE_SSL_CONNECT_ERROR,
              .osError = ECONNRESET,
              .errorBuffer = "OpenSSL SSL_connect: Connection reset by peer in connection to registry:8501 ",
              .handshakeCut = true},
       true},
      {HopEnd{.result = CURLE_RECV_ERROR, .errorBuffer = "Recv failure", .handshakeCut = true}, true},
      // A tunnel's agent cuts it the same way.
      {HopEnd{.result = CURLE_SSL_CONNECT_ERROR,
              .errorBuffer = "OpenSSL SSL_connect: SSL_ERROR_SYSCALL",
              .proxyStatus = 200,
              .handshakeCut = true,
              .proxyVariable = "HTTPS_PROXY",
              .tlsProxy = true},
       true},
      // The same reset after the handshake, or on a kept connection: the limit is not what ended it.
      {HopEnd{.result = CURLE_RECV_ERROR, .osError = ECONNRESET, .errorBuffer = "Recv failure"}, false},
      // A refusal that says why, with an alert or a version that is not TLS.
      {HopEnd{.result = CURLE_SSL_CONNECT_ERROR,
              .errorBuffer = "error:0A000410:SSL routines::sslv3 alert handshake failure",
              .peerAlert = "handshake failure",
              .handshakeCut = true},
       false},
      {HopEnd{.result = CURLE_SSL_CONNECT_ERROR,
              .errorBuffer = "error:0A00010B:SSL routines::wrong version number",
              .handshakeCut = true},
       false},
      {HopEnd{.result = CURLE_PEER_FAILED_VERIFICATION, .errorBuffer = "SSL certificate problem", .handshakeCut = true},
       false},
      // A TLS proxy's own handshake, before its tunnel.
      {HopEnd{.result = CURLE_SSL_CONNECT_ERROR,
              .errorBuffer = "OpenSSL SSL_connect: SSL_ERROR_SYSCALL",
              .handshakeCut = true,
              .proxyVariable = "HTTPS_PROXY",
              .tlsProxy = true},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.end.errorBuffer));
    const HopFailure failure = curlFailure(c.end);
    EXPECT_EQ(failure.atConnectionLimit, c.named);
    EXPECT_EQ(failure.cause.starts_with(limit), c.named) << failure.cause;
    // Other clients let theirs go: a later attempt may get in.
    EXPECT_TRUE(!c.named || failure.transient());
  }
}
