// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "client_identity.h"

/// What the transfer's TLS connections share with it: when the handshake
/// under way started, so that the transfer can bound it, the system's
/// bundle, for the chains that its hashed directory cannot anchor, and the
/// peer's refusal, which libcurl may report only as a failed socket call.
struct TlsWatch {
  std::optional<std::chrono::steady_clock::time_point> handshakeStartedAt;
  std::string fallbackBundle;
  std::string peerAlert;  ///< the fatal alert that the peer sent, in words; empty: none
};

/// What of SSL_CERT_FILE and SSL_CERT_DIR must be read before the exchange,
/// since OpenSSL opens their files with a blocking open(2), inside it, where
/// a FIFO without a writer would hold the run past every bound: the content
/// of a `caFile` that is not a regular file, read within the bound of
/// readFile (empty: libcurl reads it by its path), or a failure naming a
/// hash link of `caDir` that is not a regular file.
[[nodiscard]] std::expected<std::string, std::string> readTrustFiles(const std::string& caFile,
                                                                     const std::string& caDir);

/// Verifies the agent against SSL_CERT_FILE and SSL_CERT_DIR when either
/// is set (`caFile`, `caDir`; `caFileContent`, when not empty, stands for
/// the file), else against the system's store. `watch` must outlive every
/// connection of `easy`.
[[nodiscard]] std::expected<void, std::string> verifyAgainstStore(CURL* easy, const std::string& caFile,
                                                                  std::string_view caFileContent,
                                                                  const std::string& caDir, TlsWatch& watch);

/// Offers the client certificate and key in every TLS handshake.
[[nodiscard]] std::expected<void, std::string> offerClientIdentity(CURL* easy, const ClientIdentity& identity);
