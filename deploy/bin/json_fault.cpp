// SPDX-License-Identifier: Apache-2.0
#include "json_fault.h"

#include <array>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

/// Runs that a parser would hold whole, shortened to what decides whether
/// the bytes are JSON: one byte of each run of blanks, a number's first
/// digits (so that no value overflows), the first bytes of a run of plain
/// characters in a string. The parser then keeps next to nothing, whatever
/// the document's size or shape, and a NUL outside a string, which the
/// parser would take for the end, ends the reading where it stands.
class Compactor {
 public:
  explicit Compactor(std::string_view text) : text_(text) { advance(); }

  [[nodiscard]] bool atEnd() const { return at_ >= end_; }
  [[nodiscard]] char current() const { return text_[at_]; }
  /// Where in the document the `index`th byte that the parser read stands,
  /// for one of the last few read.
  [[nodiscard]] size_t offsetOf(size_t index) const {
    return index < yielded_ && index + kRecent >= yielded_ ? recent_[index % kRecent] : at_;
  }
  [[nodiscard]] std::optional<size_t> nulAt() const { return nulAt_; }

  void next() {
    ++at_;
    advance();
  }

 private:
  static constexpr size_t kRecent = 16;
  static constexpr size_t kDigits = 16;         // a double's precision
  static constexpr size_t kExponentDigits = 2;  // up to 1e99: no overflow
  static constexpr size_t kPlainInString = 1024;

  static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  static bool isPlainInString(char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; }

  /// Moves to the next byte that the parser gets, from `at_`.
  void advance() {
    for (; at_ < end_; ++at_) {
      const char c = text_[at_];
      if (inString_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
          run_ = 0;
        } else if (c == '"') {
          inString_ = false;
          run_ = 0;
        } else if (isPlainInString(c)) {
          if (++run_ > kPlainInString) continue;
        } else {
          run_ = 0;
        }
      } else if (c == '\0') {
        nulAt_ = at_;
        end_ = at_;
        break;
      } else if (isBlank(c)) {
        if (++run_ > 1 && isBlank(previous_)) continue;
      } else if (isDigit(c)) {
        if (!isDigit(previous_)) run_ = 0;
        if (++run_ > (exponent_ ? kExponentDigits : kDigits)) continue;
      } else {
        run_ = 0;
        if (c == 'e' || c == 'E')
          exponent_ = true;
        else if (c != '+' && c != '-')
          exponent_ = false;
        if (c == '"') inString_ = true;
      }
      if (!inString_ || c == '"') previous_ = c;
      recent_[yielded_ % kRecent] = at_;
      ++yielded_;
      return;
    }
  }

  std::string_view text_;
  size_t at_ = 0;
  size_t end_ = text_.size();
  size_t yielded_ = 0;
  size_t run_ = 0;
  char previous_ = '\0';
  bool inString_ = false;
  bool escaped_ = false;
  bool exponent_ = false;
  std::optional<size_t> nulAt_;
  std::array<size_t, kRecent> recent_{};
};

/// The compacted document as the parser reads it: an input iterator.
class CompactIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  explicit CompactIterator(Compactor* compactor) : compactor_(compactor) {}
  char operator*() const { return compactor_->current(); }
  CompactIterator& operator++() {
    compactor_->next();
    return *this;
  }
  CompactIterator operator++(int) {
    CompactIterator before = *this;
    compactor_->next();
    return before;
  }
  // The end iterator has no compactor; every other one is the one reader.
  bool operator==(const CompactIterator& other) const { return atEnd() == other.atEnd(); }
  bool operator!=(const CompactIterator& other) const { return !(*this == other); }

 private:
  [[nodiscard]] bool atEnd() const { return compactor_ == nullptr || compactor_->atEnd(); }
  Compactor* compactor_;
};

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

std::optional<JsonFault> jsonFault(std::string_view document) {
  Compactor compactor(document);
  FaultFinder finder;
  const bool valid = Json::sax_parse(CompactIterator(&compactor), CompactIterator(nullptr), &finder);
  const auto nul = compactor.nulAt();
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
