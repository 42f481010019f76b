// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

#include "base/percent_coding.h"

/// Whether `c` is a blank between JSON's tokens.
[[nodiscard]] inline bool isJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/// A document as a JSON parser is to read it, runs that the parser would
/// hold whole shortened to what decides whether the bytes are JSON: one
/// byte of each run of blanks, a number's first digits (so that no value
/// overflows), and, as asked, a long string's first bytes. The parser then keeps next to nothing, whatever
/// the document's size or shape, and a NUL outside a string, which the
/// parser would take for the end, ends the reading where it stands.
class Compactor {
 public:
  /// `stringBytes`: how much of a
  /// string is read at most; the rest, up to its closing quote, is skipped
  /// at a character's boundary (a control byte in it is still read, for the
  /// parser to refuse), and the cut is counted.
  explicit Compactor(std::string_view text, size_t stringBytes = SIZE_MAX) : text_(text), stringBytes_(stringBytes) {
    advance();
  }

  [[nodiscard]] bool atEnd() const { return at_ >= end_; }
  [[nodiscard]] char current() const { return text_[at_]; }
  /// Where in the document the `index`th byte that the parser read stands,
  /// for one of the last few read.
  [[nodiscard]] size_t offsetOf(size_t index) const {
    return index < yielded_ && index + kRecent >= yielded_ ? recent_[index % kRecent] : at_;
  }
  [[nodiscard]] std::optional<size_t> nulAt() const { return nulAt_; }
  /// How many strings were cut at `stringBytes` so far.
  [[nodiscard]] size_t cutStrings() const { return cutStrings_; }

  void next() {
    ++at_;
    advance();
  }

 private:
  static constexpr size_t kRecent = 16;
  static constexpr size_t kDigits = 16;         // a double's precision
  static constexpr size_t kExponentDigits = 2;  // up to 1e99: no overflow

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  static bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

  /// Inside a string: whether byte `c` is skipped. Escapes are tracked, so
  /// that a cut never splits one (nor a surrogate pair), and so is the quote
  /// that ends the string.
  bool skipInString(char c) {
    if (hexLeft_ > 0) {  // a digit of \uXXXX
      // A digit that is none the parser refuses; its value does not matter.
      hexValue_ = hexValue_ << 4 | static_cast<unsigned>(std::max(hexDigitValue(c), 0));
      if (--hexLeft_ == 0) pendingLow_ = hexValue_ >= 0xd800 && hexValue_ <= 0xdbff;
      return counted();
    }
    if (escaped_) {
      escaped_ = false;
      if (c == 'u') {
        hexLeft_ = 4;
        hexValue_ = 0;
      } else {
        pendingLow_ = false;
      }
      return counted();
    }
    if (c == '"') {
      inString_ = false;
      cutting_ = false;
      run_ = 0;
      return false;
    }
    if (static_cast<unsigned char>(c) < 0x20) return false;  // for the parser to refuse
    if (!cutting_ && stringYielded_ >= stringBytes_ && !isContinuation(c) && !pendingLow_) {
      cutting_ = true;
      ++cutStrings_;
    }
    if (c == '\\') {
      escaped_ = true;
      run_ = 0;
      return counted();
    }
    pendingLow_ = false;
    return counted();
  }
  /// Whether a byte of the string's content is cut; counts it when not.
  bool counted() {
    if (cutting_) return true;
    ++stringYielded_;
    return false;
  }

  /// Moves to the next byte that the parser gets, from `at_`.
  void advance() {
    for (; at_ < end_; ++at_) {
      const char c = text_[at_];
      if (inString_) {
        if (skipInString(c)) continue;
      } else if (c == '\0') {
        nulAt_ = at_;
        end_ = at_;
        break;
      } else if (isJsonBlank(c)) {
        if (++run_ > 1 && isJsonBlank(previous_)) continue;
      } else if (isDigit(c)) {
        if (!isDigit(previous_)) run_ = 0;
        if (++run_ > (exponent_ ? kExponentDigits : kDigits)) continue;
      } else {
        run_ = 0;
        if (c == 'e' || c == 'E')
          exponent_ = true;
        else if (c != '+' && c != '-')
          exponent_ = false;
        if (c == '"') {
          inString_ = true;
          stringYielded_ = 0;
          pendingLow_ = false;
        }
      }
      if (!inString_ || c == '"') previous_ = c;
      recent_[yielded_ % kRecent] = at_;
      ++yielded_;
      return;
    }
  }

  std::string_view text_;
  size_t stringBytes_;
  size_t stringYielded_ = 0;
  size_t cutStrings_ = 0;
  int hexLeft_ = 0;
  unsigned hexValue_ = 0;
  bool pendingLow_ = false;
  bool cutting_ = false;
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
