// SPDX-License-Identifier: Apache-2.0
#include "json_fault.h"

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

// The reason is the parser's; a long token it quotes is cut.
constexpr size_t kReasonBytes = 160;

/// Takes every value and keeps nothing: only whether the document parses,
/// and where it stops, matter.
struct FaultFinder {
  std::optional<size_t> offset;
  std::string reason;

  bool null() { return true; }
  bool boolean(bool /*value*/) { return true; }
  bool number_integer(Json::number_integer_t /*value*/) { return true; }
  bool number_unsigned(Json::number_unsigned_t /*value*/) { return true; }
  bool number_float(Json::number_float_t /*value*/, const Json::string_t& /*text*/) { return true; }
  bool string(Json::string_t& /*value*/) { return true; }
  bool binary(Json::binary_t& /*value*/) { return true; }
  bool start_object(size_t /*size*/) { return true; }
  bool key(Json::string_t& /*value*/) { return true; }
  bool end_object() { return true; }
  bool start_array(size_t /*size*/) { return true; }
  bool end_array() { return true; }

  bool parse_error(size_t position, const std::string& /*lastToken*/, const nlohmann::detail::exception& error) {
    // `position` counts the bytes read, the offending one included.
    offset = position > 0 ? position - 1 : 0;
    // "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error …"
    const std::string_view what = error.what();
    const size_t colon = what.find(": ", what.find("parse error"));
    reason = colon == std::string_view::npos ? what : what.substr(colon + 2);
    return false;
  }
};

std::string cut(std::string text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // whole characters only
  text.resize(end);
  return text + "...";
}

}  // namespace

TextPosition textPosition(std::string_view text, size_t offset) {
  TextPosition position;
  for (size_t i = 0; i < std::min(offset, text.size()); ++i) {
    if (text[i] == '\n') {
      ++position.line;
      position.column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++position.column;
    }
  }
  return position;
}

std::optional<std::string> jsonFault(std::string_view document) {
  FaultFinder finder;
  if (Json::sax_parse(document.begin(), document.end(), &finder) || !finder.offset) return std::nullopt;
  const TextPosition at = textPosition(document, *finder.offset);
  return "line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ": " +
         cut(finder.reason, kReasonBytes);
}
