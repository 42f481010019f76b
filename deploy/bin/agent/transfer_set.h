// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <curl/curl.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/// A libcurl multi handle that several transfers share, so that their
/// requests run side by side in one wait (a look held by the agent, and the
/// heartbeat's passes meanwhile) and share kept connections: over HTTP/2,
/// streams of one. A transfer's end found while another one waits is kept
/// here for its owner.
class TransferSet {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<TransferSet>, std::string> open();
  [[nodiscard]] CURLM* multi() const { return multi_.get(); }
  /// Takes the ends that libcurl has queued, then the one of `easy`, if it has ended.
  [[nodiscard]] std::optional<CURLcode> takeEnd(CURL* easy);

 private:
  TransferSet() = default;
  std::vector<std::pair<CURL*, CURLcode>> ended_;
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi_{nullptr, curl_multi_cleanup};
};
