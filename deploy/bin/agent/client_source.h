// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_request.h"
#include "agent/token_source.h"
#include "base/client_settings.h"
#include "base/secrets.h"

/// What each request to the agent presents, asked once a request by every
/// one of them (the registration, the watch's looks, the heartbeat's passes,
/// the stop's requests): one path, so that what rotation changes reaches
/// them all. The token comes from its source; the client certificate and
/// key, and a trust file that is not a regular one, are read at the first
/// request. Once rotation is on, each request reads the token file and the
/// client certificate and key again, as they are then: a pair that can no
/// longer be read, or does not match, keeps the last one, as the token does.
class ClientSource {
 public:
  /// `settings` (their token as the run read it first) and `secrets` must
  /// outlive the source; `secrets` learn each rotated token.
  ClientSource(const ClientSettings& settings, Secrets& secrets);

  /// From here on (the supervisor's, once the service is registered or about
  /// to be), each request reads the files again; `warn` says, once until
  /// they can be read again, each that cannot.
  void rotateFromNowOn(std::function<void(std::string_view)> warn);

  /// What the next request presents. The failure, which only the first read
  /// can give (once one succeeded, none does), names the file.
  [[nodiscard]] std::expected<Client, std::string> client();

 private:
  const ClientSettings& settings_;
  const Secrets& secrets_;
  TokenSource token_;
  std::optional<ClientFiles> files_;  ///< as read last; none before the first read
  bool rotating_ = false;
  bool identityFailing_ = false;  ///< the last read of the pair failed, and said so
  std::function<void(std::string_view)> warn_;
};
