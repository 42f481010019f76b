// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <curl/curl.h>

#include <expected>
#include <string>

/// Applies options to an easy handle in order and keeps the first failure,
/// so that a feature that the installed libcurl lacks is reported rather
/// than ignored.
class EasyOptions {
 public:
  explicit EasyOptions(CURL* easy) : easy_(easy) {}

  template <typename T>
  EasyOptions& set(CURLoption option, T value) {
    if (result_ == CURLE_OK) result_ = curl_easy_setopt(easy_, option, value);
    return *this;
  }

  [[nodiscard]] std::expected<void, std::string> result() const {
    if (result_ == CURLE_OK) return {};
    return std::unexpected(std::string("setting up the transfer: ") + curl_easy_strerror(result_));
  }

 private:
  CURL* easy_;
  CURLcode result_ = CURLE_OK;
};
