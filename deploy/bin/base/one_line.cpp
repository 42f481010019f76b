// SPDX-License-Identifier: Apache-2.0
#include "base/one_line.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

// Makes untrusted text fit for one log line, a quoted excerpt or a JSON string. The escapers walk
// the bytes and ask utf8Length whether a well-formed multi-byte character starts at each position;
// if so, codePoint decodes it and mustEscape decides whether it passes unchanged. Bytes that form
// no such character are escaped or replaced one at a time, so the walk picks up again at the very
// next byte. utf8Length needs a non-empty text and gives 0 for ASCII as well as for malformed
// input.
size_t utf8Length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                        : lead >= 0xe0 && lead <= 0xef ? 3
                        : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                       : 0;
  if (length == 0 || text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) return 0;
  // No overlong form, no surrogate, nothing past U+10FFFF (RFC 3629).
  const auto second = static_cast<unsigned char>(text[1]);
  if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second >= 0xa0) || (lead == 0xf0 && second < 0x90) ||
      (lead == 0xf4 && second >= 0x90))
    return 0;
  return length;
}

namespace {

char32_t codePoint(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  // The lead byte keeps 5, 4 or 3 payload bits for lengths 2, 3 and 4, and each later byte adds 6:
  // e2 82 ac gives 0x2, 0x82, then 0x20ac. The sequence must have passed utf8Length.
  char32_t point = lead & (sequence.size() == 2 ? 0x1fu : sequence.size() == 3 ? 0x0fu : 0x07u);
  for (size_t i = 1; i < sequence.size(); ++i) point = point << 6 | (static_cast<unsigned char>(sequence[i]) & 0x3fu);
  return point;
}

/// Code points that would break the line or reorder what a terminal shows:
/// C1 controls, the line and paragraph separators, and the bidirectional
/// embeddings, overrides and isolates.
bool mustEscape(char32_t point) {
  return (point >= 0x80 && point <= 0x9f) || point == 0x2028 || point == 0x2029 ||
         (point >= 0x202a && point <= 0x202e) || (point >= 0x2066 && point <= 0x2069);
}

}  // namespace

std::string oneLine(std::string_view text) {
  // One final line feed is the line's own end: it is set aside and put back unescaped, while those
  // before it become \n in the text.
  const bool endsLine = !text.empty() && text.back() == '\n';
  if (endsLine) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() + 1);
  char escape[16];
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (const size_t length = utf8Length(text.substr(i)); length > 1) {
      const char32_t point = codePoint(text.substr(i, length));
      if (mustEscape(point)) {
        // Four hex digits are enough, as mustEscape picks no point above 0x2069.
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(point));
        out += escape;
      } else {
        out.append(text, i, length);
      }
      // The loop's own ++i steps over the last byte.
      i += length - 1;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {  // C0, DEL, and every byte of no well-formed sequence
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (endsLine) out += '\n';
  return out;
}

size_t wholeCharacters(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return text.size();
  // text[cut] is the first byte left out; while it is a continuation byte, the cut would split a
  // character. With 61 e2 82 ac and a limit of 3, the cut moves from 3 to 1.
  size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // back over continuation bytes
  return cut;
}

bool equalNoCase(std::string_view a, std::string_view b) {
  // tolower is undefined for a negative char other than EOF, hence the casts.
  return std::ranges::equal(
      a, b, {}, [](char c) { return std::tolower(static_cast<unsigned char>(c)); },
      [](char c) { return std::tolower(static_cast<unsigned char>(c)); });
}

std::string quotesEscaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string inQuotes(std::string_view text) { return '"' + quotesEscaped(text) + '"'; }

std::string inQuotes(std::string_view text, size_t bytes) {
  // The limit counts bytes before escaping, so the quoted result can be longer.
  if (text.size() <= bytes) return inQuotes(text);
  std::string quoted = inQuotes(text.substr(0, wholeCharacters(text, bytes)));
  // The dots go inside the closing quote: "abcdef" with a limit of 3 gives "abc...".
  return quoted.insert(quoted.size() - 1, "...");
}

std::string jsonString(std::string_view text, std::vector<size_t>* cuts) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escaped = [](std::string& out, unsigned point) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(point >> shift) & 0xf];
  };
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    // Offsets into the output, opening quote included, where each input character starts; cutting
    // there never splits an escape. For an a and a line feed they are 1 and 2, with 4 added after
    // the loop as the end before the closing quote.
    if (cuts != nullptr) cuts->push_back(out.size());
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t length = utf8Length(text.substr(i));
      if (length <= 1) {
        // Each malformed byte becomes one replacement character, which keeps the output valid
        // UTF-8.
        out += "\\ufffd";
        ++i;
        continue;
      }
      const char32_t point = codePoint(text.substr(i, length));
      if (mustEscape(point))
        escaped(out, static_cast<unsigned>(point));
      else
        out += text.substr(i, length);
      i += length;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      escaped(out, c);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  if (cuts != nullptr) cuts->push_back(out.size());
  return out + "\"";
}

bool holdsControl(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // C1 controls are c2 80 to c2 9f in UTF-8. The bound on the second byte lets other characters
    // led by c2 pass, such as the no-break space, c2 a0.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}
