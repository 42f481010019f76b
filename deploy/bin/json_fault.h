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

/// Where and why `document` is not JSON (RFC 8259), as "line 7, column 3:
/// syntax error …", or nothing when it is. The document is only read.
[[nodiscard]] std::optional<std::string> jsonFault(std::string_view document);
