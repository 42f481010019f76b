// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <expected>
#include <string>

/// A client certificate and its private key, both PEM, checked to belong
/// together, for agents that verify their clients (verify_incoming).
struct ClientIdentity {
  std::string certificatePem;
  std::string keyPem;
};

/// Reads and checks the pair. Failures name the file and what is wrong with
/// it: "client key /etc/reg/key.pem does not match client certificate ...".
/// A key protected by a passphrase is refused rather than prompted for.
/// `atOnce` (a read again while the service runs) reads only regular
/// files, at once, as a rotated token file is read.
[[nodiscard]] std::expected<ClientIdentity, std::string> loadClientIdentity(const std::string& certificatePath,
                                                                            const std::string& keyPath,
                                                                            bool atOnce = false);
/// The two steps of loadClientIdentity apart, so that a pair read again
/// and found unchanged is not parsed again: the files' PEM texts as they
/// are, unchecked; and a pair so read, checked, its failures naming the
/// paths that it was read from.
[[nodiscard]] std::expected<ClientIdentity, std::string> readClientIdentity(const std::string& certificatePath,
                                                                            const std::string& keyPath,
                                                                            bool atOnce = false);
[[nodiscard]] std::expected<ClientIdentity, std::string> checkClientIdentity(const std::string& certificatePath,
                                                                             const std::string& keyPath,
                                                                             ClientIdentity pair);
