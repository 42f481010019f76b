// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/bounds.h"

/// The final answer of a hop: its status and what the tool acts on.
struct Answer {
  long httpStatus = 0;
  std::string location;         ///< of a redirect answer, as the agent wrote it
  std::string retryAfter;       ///< as the agent wrote it
  std::string errorBody;        ///< the start of a refusal's explanation
  bool errorBodyWhole = false;  ///< false: cut, by its byte bound or by the wait for it
  std::string contentHash;      ///< X-Consul-ContentHash, as the agent wrote it
  std::string body;             ///< of a 2xx answer read whole: its first kAnswerBodyBytes
  /// Of a 2xx answer read whole: it ended before its end (a reset, its byte
  /// bound, the wait for it), so that nothing in it can be trusted.
  bool cut = false;
  /// The answer came on a connection made for it: none was kept, or the one
  /// kept had been closed.
  bool newConnection = false;
};

/// What one hop sends and reads, as libcurl's callbacks see it: the body
/// uploaded, the final head's fields, the start of a refusal's explanation,
/// and a 2xx answer read whole. The exchange ends with the head, unless
/// what follows it is wanted.
class HopExchange {
 public:
  using Clock = std::chrono::steady_clock;

  /// Points `easy`'s read, seek, header and write callbacks here; this
  /// object must outlive the handle's transfers.
  [[nodiscard]] std::expected<void, std::string> attach(CURL* easy);
  /// Ready for a hop that uploads `body` (empty: none); `wholeAnswer`: a
  /// 2xx body is read to its end; a 404's explanation is read up to
  /// `notFoundBodyBytes`.
  void start(std::string_view body, bool wholeAnswer, size_t notFoundBodyBytes);

  [[nodiscard]] bool headArrived() const { return headArrived_; }
  [[nodiscard]] Clock::time_point headArrivedAt() const { return headArrivedAt_; }
  /// After a final head that is neither 2xx nor a redirect to follow.
  [[nodiscard]] bool readingRefusal() const { return readingRefusal_; }
  [[nodiscard]] bool wholeAnswer() const { return wholeAnswer_; }
  /// How much of a refusal's explanation is read.
  [[nodiscard]] size_t bodyBound() const { return answer_.httpStatus == 404 ? notFoundBodyBytes_ : kErrorBodyBytes; }
  /// Its status: of the final head; or of the last interim one before it.
  [[nodiscard]] Answer& answer() { return answer_; }

 private:
  static size_t readBody(char* buffer, size_t size, size_t count, void* self);
  static int seekBody(void* self, curl_off_t offset, int origin);
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);

  CURL* easy_ = nullptr;
  std::string_view body_;  // uploaded on this hop; empty for a GET
  size_t uploaded_ = 0;
  bool headArrived_ = false;
  bool readingRefusal_ = false;
  bool wholeAnswer_ = false;
  size_t notFoundBodyBytes_ = kErrorBodyBytes;
  Clock::time_point headArrivedAt_;
  Answer answer_;
};
