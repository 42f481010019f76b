// SPDX-License-Identifier: Apache-2.0
#include "agent/client_source.h"

#include <memory>
#include <utility>

ClientSource::ClientSource(const ClientSettings& settings, Secrets& secrets)
    : settings_(settings), secrets_(secrets), token_(settings.token, settings.tokenFile, secrets) {}

void ClientSource::rotateFromNowOn(std::function<void(std::string_view)> warn) {
  rotating_ = true;
  token_.rotateFromNowOn();
  warn_ = std::move(warn);
}

std::expected<Client, std::string> ClientSource::client() {
  if (const auto failing = token_.refresh(); failing && warn_) warn_(*failing);
  if (!files_) {
    auto loaded = loadClientFiles(settings_);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    files_ = std::move(*loaded);
  } else if (rotating_ && !settings_.clientCertificate.empty()) {
    // The trust files stay as first read: a FIFO gives its content once,
    // and a regular one is opened by OpenSSL at each connection.
    auto identity = loadClientIdentity(settings_.clientCertificate, settings_.clientKey, true);
    if (!identity && !identityFailing_ && warn_) warn_(identity.error() + "; the client certificate read last is used");
    identityFailing_ = !identity;
    if (identity) files_->identity = std::make_shared<const ClientIdentity>(std::move(*identity));
  }
  return files_->client(settings_, secrets_, token_.token());
}
