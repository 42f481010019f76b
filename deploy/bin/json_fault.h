// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

/// Line and column, both from 1, of the byte at `offset` in `text`; columns
/// count characters of UTF-8, not bytes.
struct TextPosition {
  size_t line = 1;
  size_t column = 1;
};
[[nodiscard]] TextPosition textPosition(std::string_view text, size_t offset);

/// Where a document stops being JSON, and the parser's reason.
struct JsonFault {
  TextPosition at;
  std::string reason;  ///< whole: the caller masks and cuts it
};

/// Where and why `document` is not JSON (RFC 8259), or nothing when it is.
/// Only syntax faults count: a number too large for a double is JSON. The
/// document is only read, and the search keeps next to nothing of it,
/// whatever its size.
[[nodiscard]] std::optional<JsonFault> jsonFault(std::string_view document);
