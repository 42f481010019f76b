// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/client_identity.h"

/// What the transfer's TLS connections share with it: when the handshake
/// under way started, so that the transfer can bound it, the system's
/// bundle, for the chains that its hashed directory cannot anchor, and what
/// the handshake saw: the peer's refusal (which libcurl may report only as a
/// failed socket call), its request for a client certificate, its
/// certificate and an issuer that no anchor vouched for.
struct TlsWatch {
  std::optional<std::chrono::steady_clock::time_point> handshakeStartedAt;
  std::string fallbackBundle;
  std::string systemStoreDir;  ///< the system's store's directory, when it is the store in use
  // What the last handshake saw, for a failure to say what to do.
  std::string peerAlert;              ///< the fatal alert that the peer sent, in words; empty: none
  bool certificateRequested = false;  ///< the peer asked for a client certificate
  std::string untrustedIssuer;        ///< the common name of the issuer that no trust anchor vouched for
  std::unique_ptr<X509, decltype(&X509_free)> peerCertificate{nullptr, X509_free};

  /// Forgets what an earlier hop's handshake saw.
  void startHop();
  /// "DNS:client.dc1.example, IP:10.0.0.1": the names that the peer's
  /// certificate carries; empty when none came.
  [[nodiscard]] std::string certificateNames() const;
  /// The system's store's directory, when it is the store in use and holds
  /// nothing (it, and the bundle, missing or empty); empty otherwise.
  [[nodiscard]] std::string_view missingSystemStore() const;
};

/// What of SSL_CERT_FILE and SSL_CERT_DIR must be read before the exchange,
/// since OpenSSL opens their files with a blocking open(2), inside it, where
/// a FIFO without a writer would hold the run past every bound: the content
/// of a `caFile` that is not a regular file, read within the bound of
/// readFile (empty: libcurl reads it by its path), or a failure naming the
/// variable and the path that cannot be read ("SSL_CERT_FILE: open
/// /etc/ca.pem: no such file or directory"), or a hash link of a `caDir` directory (a list
/// split at ':') that is not a regular file.
[[nodiscard]] std::expected<std::string, std::string> readTrustFiles(const std::string& caFile,
                                                                     const std::string& caDir);

/// The trust store in words: "SSL_CERT_FILE /etc/ca.pem", "SSL_CERT_DIR
/// /etc/certs", both, or "the system's trust store".
[[nodiscard]] std::string trustStoreText(const std::string& caFile, const std::string& caDir);

/// Verifies the agent against SSL_CERT_FILE and SSL_CERT_DIR when either
/// is set (`caFile`, `caDir`; `caFileContent`, when not empty, stands for
/// the file), else against the system's store. `watch` must outlive every
/// connection of `easy`.
[[nodiscard]] std::expected<void, std::string> verifyAgainstStore(CURL* easy, const std::string& caFile,
                                                                  std::string_view caFileContent,
                                                                  const std::string& caDir, TlsWatch& watch);

/// Offers the client certificate and key in every TLS handshake.
[[nodiscard]] std::expected<void, std::string> offerClientIdentity(CURL* easy, const ClientIdentity& identity);
