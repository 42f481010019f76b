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
    auto identity = readClientIdentity(settings_.clientCertificate, settings_.clientKey, true);
    // Parsed and checked again only once it changed: a pass a second must
    // not cost a key's parsing each time.
    const bool same = identity && files_->identity && identity->certificatePem == files_->identity->certificatePem &&
                      identity->keyPem == files_->identity->keyPem;
    if (identity && !same) identity = checkClientIdentity(settings_.clientCertificate, settings_.clientKey, *identity);
    if (!identity && !identityFailing_ && warn_) warn_(identity.error() + "; the client certificate read last is used");
    identityFailing_ = !identity;
    if (identity && !same) files_->identity = std::make_shared<const ClientIdentity>(std::move(*identity));
  }
  return files_->client(settings_, secrets_, token_.token());
}
