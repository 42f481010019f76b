// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

/// The value of hex digit `c`, or -1.
[[nodiscard]] int hexDigitValue(char c);

/// `text` with its %XX escapes decoded, as a URL parser hands userinfo on;
/// a '%' that starts no escape stays as it is.
[[nodiscard]] std::string percentDecoded(std::string_view text);

/// `text` percent-encoded: every byte but letters, digits, "-._~" and those
/// of `alsoAsIs` as %XX, in upper-case hex unless `lowerHex`.
[[nodiscard]] std::string percentEncoded(std::string_view text, std::string_view alsoAsIs = {}, bool lowerHex = false);
