// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <expected>
#include <string>
#include <type_traits>

/// Applies options to an easy handle in order and keeps the first failure,
/// naming the option, so that a feature that the installed libcurl lacks is
/// reported rather than ignored. There is one overload for each kind of
/// value that libcurl's options take, and each checks that the option takes
/// that kind: an int where libcurl reads a long, say, is refused at compile
/// time, and a value of the wrong kind for an option fails by its name.
class EasyOptions {
 public:
  explicit EasyOptions(CURL* easy) : easy_(easy) {}

  /// Numbers, flags and values of an enumeration (CURLOT_LONG, CURLOT_VALUES)
  /// and sizes (CURLOT_OFF_T, the same type on the platforms built for).
  EasyOptions& set(CURLoption option, long value) { return apply(option, kNumber, value); }
  /// Texts, copied by libcurl; nullptr resets the option.
  EasyOptions& set(CURLoption option, const char* value) { return apply(option, kText, value); }
  EasyOptions& set(CURLoption option, std::nullptr_t) { return apply(option, kText | kObject, nullptr); }
  /// Lists of texts.
  EasyOptions& set(CURLoption option, curl_slist* value) { return apply(option, kList, value); }
  /// Binary objects, such as a certificate in memory.
  EasyOptions& set(CURLoption option, curl_blob* value) { return apply(option, kBlob, value); }
  /// The callbacks' own state and buffers.
  template <typename T>
  requires std::is_object_v<T> EasyOptions& set(CURLoption option, T* value) {
    return apply(option, kObject, static_cast<void*>(value));
  }
  /// Callbacks, of the types that libcurl calls (reading and writing share one).
  EasyOptions& set(CURLoption option, curl_write_callback value) { return apply(option, kFunction, value); }
  EasyOptions& set(CURLoption option, curl_seek_callback value) { return apply(option, kFunction, value); }
  EasyOptions& set(CURLoption option, curl_ssl_ctx_callback value) { return apply(option, kFunction, value); }
  /// Anything else would reach libcurl's varargs as a type it does not read.
  template <typename T>
  EasyOptions& set(CURLoption option, T value) = delete;

  [[nodiscard]] std::expected<void, std::string> result() const {
    if (result_ == CURLE_OK) return {};
    const curl_easyoption* known = curl_easy_option_by_id(failed_);
    const std::string name = known != nullptr ? std::string("CURLOPT_") + known->name : std::to_string(failed_);
    const char* reason = wrongKind_ ? "a value of another kind than the option takes" : curl_easy_strerror(result_);
    return std::unexpected("setting up the transfer: " + name + ": " + reason);
  }

 private:
  enum Kinds : unsigned { kNumber = 1, kText = 2, kList = 4, kBlob = 8, kObject = 16, kFunction = 32 };

  static unsigned kindsOf(curl_easytype type) {
    switch (type) {
      case CURLOT_LONG:
      case CURLOT_VALUES:
      case CURLOT_OFF_T:
        return kNumber;
      case CURLOT_STRING:
        return kText;
      case CURLOT_SLIST:
        return kList;
      case CURLOT_BLOB:
        return kBlob;
      case CURLOT_OBJECT:
      case CURLOT_CBPTR:
        return kObject;
      case CURLOT_FUNCTION:
        return kFunction;
    }
    return 0;
  }

  template <typename T>
  EasyOptions& apply(CURLoption option, unsigned kinds, T value) {
    if (result_ != CURLE_OK) return *this;
    // An option that this libcurl does not know is left for it to refuse.
    if (const curl_easyoption* known = curl_easy_option_by_id(option);
        known != nullptr && (kindsOf(known->type) & kinds) == 0) {
      result_ = CURLE_BAD_FUNCTION_ARGUMENT;
      wrongKind_ = true;
    } else {
      result_ = curl_easy_setopt(easy_, option, value);
    }
    if (result_ != CURLE_OK) failed_ = option;
    return *this;
  }

  CURL* easy_;
  CURLcode result_ = CURLE_OK;
  CURLoption failed_{};
  bool wrongKind_ = false;
};
