// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/secrets.h"

/// The token in the file at `path` (API_REGISTRY_TOKEN_FILE): its content
/// without blanks and line ends at either end, or a failure text naming the
/// variable, never the token. `atOnce` (a read again before a request)
/// reads only a regular file, at once: a stop or a signal may be waiting
/// behind it.
[[nodiscard]] std::expected<std::string, std::string> readTokenFile(const std::string& path, bool atOnce = false);

/// The token that the requests send, apart from the prepared run, which
/// holds it as it was first read: once rotation is on, the token as
/// API_REGISTRY_TOKEN_FILE holds it at each request, masked like the first.
/// A file that can no longer be read, holds no token, or is no regular file
/// (refused at once: no stop waits for a writer) keeps the last one.
class TokenSource {
 public:
  /// `token`: as the run read it first; `file`: API_REGISTRY_TOKEN_FILE,
  /// empty where the token is a setting's. `secrets` learn each rotated one.
  TokenSource(std::string token, std::string file, Secrets& secrets);

  /// From here on, each request reads the file again.
  void rotateFromNowOn() { rotating_ = true; }
  /// Reads the file again where rotation is on; the line that says that
  /// it cannot be read, once, until it can again.
  [[nodiscard]] std::optional<std::string> refresh();
  /// The token as it was read last; empty: none is sent.
  [[nodiscard]] const std::string& token() const { return token_; }

 private:
  std::string token_;
  std::string file_;
  Secrets& secrets_;
  bool rotating_ = false;
  bool failing_ = false;  ///< the last read failed, and said so
};
