// SPDX-License-Identifier: Apache-2.0
#include "agent/hop_exchange.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "agent/answers.h"
#include "agent/easy_options.h"

namespace {

/// The value of header line `line` if it is header `name` (given with its
/// colon), without surrounding blanks.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
  // The length is checked first because the view has no terminating NUL: strncasecmp must not read
  // past its end.
  if (line.size() <= name.size() || strncasecmp(line.data(), name.data(), name.size()) != 0) return std::nullopt;
  const size_t begin = line.find_first_not_of(" \t", name.size());
  // "retry-after: 5\r\n" gives begin and end 13, so "5". With "retry-after:\r\n" begin is 12 and
  // end is 11, the colon: the header is there but empty, which differs from nullopt.
  const size_t end = line.find_last_not_of(" \t\r\n");
  if (begin == std::string_view::npos || end < begin) return std::string_view();
  return line.substr(begin, end - begin + 1);
}

}  // namespace

std::expected<void, std::string> HopExchange::attach(CURL* easy) {
  // onHeader asks this handle for the status. The callbacks get `this` as their data, so the
  // object must stay at its address.
  easy_ = easy;
  return EasyOptions(easy)
      .set(CURLOPT_READFUNCTION, readBody)
      .set(CURLOPT_READDATA, this)
      .set(CURLOPT_SEEKFUNCTION, seekBody)
      .set(CURLOPT_SEEKDATA, this)
      .set(CURLOPT_HEADERFUNCTION, onHeader)
      .set(CURLOPT_HEADERDATA, this)
      .set(CURLOPT_WRITEFUNCTION, onBody)
      .set(CURLOPT_WRITEDATA, this)
      .result();
}

void HopExchange::start(std::string_view body, bool wholeAnswer, size_t notFoundBodyBytes) {
  // Only a view is kept: the caller's bytes must live until the hop ends, since a rewind reads
  // them again.
  body_ = body;
  uploaded_ = 0;
  headArrived_ = false;
  readingRefusal_ = false;
  wholeAnswer_ = wholeAnswer;
  notFoundBodyBytes_ = std::max(notFoundBodyBytes, kErrorBodyBytes);
  answer_ = Answer{};
}

size_t HopExchange::readBody(char* buffer, size_t size, size_t count, void* self) {
  auto& t = *static_cast<HopExchange*>(self);
  // Cannot wrap, as seekBody refuses offsets past the body's end. Once all is sent n is 0, which
  // libcurl takes as the end of the upload.
  const size_t n = std::min(size * count, t.body_.size() - t.uploaded_);
  std::memcpy(buffer, t.body_.data() + t.uploaded_, n);
  t.uploaded_ += n;
  return n;
}

// libcurl rewinds the upload when it has to send it again on a new stream.
int HopExchange::seekBody(void* self, curl_off_t offset, int origin) {
  auto& t = *static_cast<HopExchange*>(self);
  // The sign is tested before the cast, which would turn a negative offset into a huge one.
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t.body_.size()) return CURL_SEEKFUNC_FAIL;
  t.uploaded_ = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t HopExchange::onHeader(char* data, size_t size, size_t count, void* self) {
  auto& t = *static_cast<HopExchange*>(self);
  const size_t n = size * count;
  const std::string_view line(data, n);
  long status = 0;
  (void)curl_easy_getinfo(t.easy_, CURLINFO_RESPONSE_CODE, &status);
  t.answer_.httpStatus = status;
  // libcurl passes one header line a call; the blank line ends a head, interim or final.
  if (line != "\r\n" && line != "\n") {
    if (status >= 300 && status < 400)
      if (const auto value = headerValue(line, "location:")) t.answer_.location = *value;
    if (const auto value = headerValue(line, "retry-after:")) t.answer_.retryAfter = *value;
    if (const auto value = headerValue(line, "x-consul-contenthash:")) t.answer_.contentHash = *value;
    return n;
  }
  if (status < 200) {  // an interim head; the final one follows
    t.answer_.location.clear();
    t.answer_.retryAfter.clear();
    return n;
  }
  t.headArrived_ = true;
  t.headArrivedAt_ = Clock::now();
  // The exchange ends with the head; only a refusal's first bytes are read,
  // or the whole of a 2xx answer that keeps its connection.
  const bool followed = redirectMethod(status) != RedirectMethod::kNone && !t.answer_.location.empty();
  // A redirect status without a location cannot be followed, so it is read as a refusal.
  t.readingRefusal_ = status >= 300 && !followed;
  // Returning less than n makes libcurl abort the transfer; headArrived_, set above, marks that
  // the head was complete.
  return t.readingRefusal_ || (t.wholeAnswer_ && status < 300) ? n : 0;
}

size_t HopExchange::onBody(char* data, size_t size, size_t count, void* self) {
  auto& t = *static_cast<HopExchange*>(self);
  const size_t n = size * count;
  if (!t.readingRefusal_) {
    // A chunk that would pass the bound is dropped whole, and the transfer ends.
    if (!t.wholeAnswer_ || t.answer_.body.size() + n > kAnswerBodyBytes) return 0;
    t.answer_.body.append(data, n);
    return n;
  }
  std::string& body = t.answer_.errorBody;
  const size_t bound = t.bodyBound();
  // With a bound of 100 and 90 bytes held, a chunk of 30 adds 10, and the 0 returned below ends
  // the transfer.
  body.append(data, std::min(n, bound - body.size()));
  return body.size() < bound ? n : 0;
}
