// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

/// `text` on one line: C0 and C1 controls, DEL, the Unicode line and
/// paragraph separators, the bidirectional controls and every byte that is
/// no part of well-formed UTF-8 escaped (\n, \x1b, \u009b, \u2028,
/// \u202e, \xfc), a final line feed kept. Every other byte passes
/// unchanged, so that no text can forge a line, make a terminal show
/// another, or make a reader of the log choke on its encoding.
[[nodiscard]] std::string oneLine(std::string_view text);

/// `text` as a JSON string, in its quotes: `"` and `\` escaped, controls
/// as \n or \u001b, the code points that oneLine escapes as \u0085 or
/// \u2028, and each byte that is no part of well-formed UTF-8 as \ufffd,
/// so that the line is valid JSON whatever the text held, and one line to a
/// reader that splits at Unicode's line breaks. With `cuts`, it receives
/// where each character's text (an escape whole) starts in the result, and
/// where the closing quote stands.
[[nodiscard]] std::string jsonString(std::string_view text, std::vector<size_t>* cuts = nullptr);

/// The length of the well-formed UTF-8 sequence of two or more bytes at the
/// start of `text` (RFC 3629: no overlong form, no surrogate, nothing past
/// U+10FFFF), or 0.
[[nodiscard]] size_t utf8Length(std::string_view text);

/// The length of the longest start of `text` of at most `bytes` bytes that
/// splits no UTF-8 sequence: where a shown excerpt may be cut.
[[nodiscard]] size_t wholeCharacters(std::string_view text, size_t bytes);

/// Whether `a` and `b` are the same but for the letter case of ASCII.
[[nodiscard]] bool equalNoCase(std::string_view a, std::string_view b);

/// Whether a header value would carry a control character: C0, DEL, or a
/// C1 control written in UTF-8 (U+0080 to U+009F, such as U+0085, a line
/// break to some readers).
[[nodiscard]] bool holdsControl(std::string_view text);

/// The UTF-8 byte order mark, which a file may start with.
inline constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

/// `text` with its double quotes and backslashes escaped.
[[nodiscard]] std::string quotesEscaped(std::string_view text);
/// `text` in double quotes, its quotes and backslashes escaped, so that a
/// quoted value cannot end early and make the line read as another.
[[nodiscard]] std::string inQuotes(std::string_view text);
/// The same of at most `bytes` of `text`, in whole characters, with "..."
/// inside the quotes where it was cut: a value that can be long (a path, a
/// URL) must not flood the log.
[[nodiscard]] std::string inQuotes(std::string_view text, size_t bytes);
