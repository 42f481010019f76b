// SPDX-License-Identifier: Apache-2.0
#include "json_fault.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "json_compact.h"

namespace {

using Json = nlohmann::json;

// Of a long string, as much as the reason may quote; of a string of other
// characters, enough to find a fault near its start.
constexpr size_t kPlainInString = 1024;
constexpr size_t kStringBytes = 64 * 1024;

/// Takes every value and keeps nothing: only whether the document parses,
/// and where it stops, matter.
struct FaultFinder {
  std::optional<size_t> read;  // the bytes read, the offending one included
  std::string reason;
  bool syntax = false;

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
    read = position;
    // Only the parser's syntax errors (101) say where the bytes stop being
    // JSON; a number too large for a double, say, is JSON all the same.
    syntax = error.id == 101;
    // "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error …"
    const std::string_view what = error.what();
    const size_t colon = what.find(": ", what.find("parse error"));
    reason = colon == std::string_view::npos ? what : what.substr(colon + 2);
    return false;
  }
};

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

std::optional<JsonFault> jsonFault(std::string_view document, JsonExtent extent) {
  Compactor compactor(document, kPlainInString, kStringBytes);
  FaultFinder finder;
  const bool firstValue = extent == JsonExtent::kFirstValue;
  const bool valid = Json::sax_parse(CompactIterator(&compactor), CompactIterator(nullptr), &finder,
                                     Json::input_format_t::json, !firstValue);
  // A NUL after the first value is past what a stream decoder reads.
  const auto nul = firstValue && valid ? std::nullopt : compactor.nulAt();
  if (!valid && finder.syntax && finder.read) {
    const size_t offset = compactor.offsetOf(*finder.read > 0 ? *finder.read - 1 : 0);
    // The parser took the NUL for the end of the input.
    if (!nul || offset < *nul) return JsonFault{textPosition(document, offset), finder.reason};
  }
  if (nul && (valid || finder.syntax))
    return JsonFault{textPosition(document, *nul),
                     "syntax error - a NUL byte, which JSON allows nowhere but escaped in a string"};
  return std::nullopt;
}

bool looksLikeConfigurationLanguage(std::string_view document) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t at = 0;
  // Blanks and comment lines, which that language allows before a block.
  while (at < document.size()) {
    if (isBlank(document[at])) {
      ++at;
    } else if (document[at] == '#' || document.substr(at, 2) == "//") {
      at = std::min(document.find('\n', at), document.size());
    } else {
      break;
    }
  }
  const auto isNameStart = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  if (at >= document.size() || !isNameStart(document[at])) return false;
  while (at < document.size() &&
         (isNameStart(document[at]) || std::isdigit(static_cast<unsigned char>(document[at])) || document[at] == '-'))
    ++at;
  while (at < document.size() && isBlank(document[at])) ++at;
  return at < document.size() && (document[at] == '{' || document[at] == '=' || document[at] == '"');
}

std::string notJsonText(const JsonFault& fault, std::string_view document, std::string_view reason) {
  std::string text = "the document is not valid JSON at line " + std::to_string(fault.at.line) + ", column " +
                     std::to_string(fault.at.column) + ": " + std::string(reason);
  if (looksLikeConfigurationLanguage(document))
    text +=
        "; it is written in the agent's configuration-file language, and the API takes JSON: write the service "
        "as a JSON object";
  return text;
}
