// SPDX-License-Identifier: Apache-2.0
#include "document/agent_decoding.h"

#include <cctype>
#include <cstdint>

#include "base/one_line.h"
#include "base/percent_coding.h"

namespace {

/// The value of the four hex digits at `at`, if they are four.
std::optional<unsigned> hexUnit(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const int digit = hexDigitValue(text[i]);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<unsigned>(digit);
  }
  return value;
}

}  // namespace

bool keyMatches(std::string_view name, std::string_view field) {
  size_t at = 0;
  for (const char want : field) {
    if (at < name.size() && std::tolower(static_cast<unsigned char>(name[at])) == want) {
      ++at;
    } else if (want == 's' && name.substr(at, 2) == "\xc5\xbf") {
      at += 2;
    } else if (want == 'k' && name.substr(at, 3) == "\xe2\x84\xaa") {
      at += 3;
    } else {
      return false;
    }
  }
  return at == name.size();
}

std::optional<std::string> asTheAgentDecodes(std::string_view document) {
  std::string out;
  size_t copied = 0;  // of `document`, into `out`
  bool changed = false;
  const auto replace = [&](size_t at, size_t length, std::string_view with) {
    out.append(document, copied, at - copied).append(with);
    copied = at + length;
    changed = true;
  };
  bool inString = false;
  for (size_t at = 0; at < document.size();) {
    const char c = document[at];
    if (c == '"') {
      inString = !inString;
      ++at;
    } else if (!inString) {
      ++at;
    } else if (c == '\\' && document.substr(at + 1, 1) == "u") {
      const auto unit = hexUnit(document, at + 2);
      if (!unit || *unit < 0xd800 || *unit > 0xdfff) {
        at += 2;  // the parser reads the digits, and refuses what is none
        continue;
      }
      // A high surrogate and a low one make a pair; any other surrogate is
      // read as U+FFFD, and what follows it is read on its own.
      const auto low = document.substr(at + 6, 2) == "\\u" ? hexUnit(document, at + 8) : std::nullopt;
      if (*unit <= 0xdbff && low && *low >= 0xdc00 && *low <= 0xdfff) {
        at += 12;
      } else {
        replace(at, 6, "\\ufffd");
        at += 6;
      }
    } else if (c == '\\') {
      at += 2;
    } else if (static_cast<unsigned char>(c) < 0x80) {
      ++at;
    } else if (const size_t length = utf8Length(document.substr(at)); length > 1) {
      at += length;
    } else {
      // Each byte that starts no well-formed sequence, as the agent's
      // decoder reads it.
      replace(at, 1, "\xef\xbf\xbd");
      ++at;
    }
  }
  if (!changed) return std::nullopt;
  out.append(document, copied);
  return out;
}
