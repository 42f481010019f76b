// SPDX-License-Identifier: Apache-2.0
#include "json_document.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "bounds.h"
#include "json_compact.h"
#include "one_line.h"
#include "url.h"

namespace {

using Json = nlohmann::json;

/// What the parser calls while it reads a document: each callback takes its
/// value and lets the parse go on. A handler hides only those it acts on.
struct JsonHandler {
  bool null() { return true; }
  bool boolean(bool /*value*/) { return true; }
  bool number_integer(Json::number_integer_t /*value*/) { return true; }
  bool number_unsigned(Json::number_unsigned_t /*value*/) { return true; }
  bool number_float(Json::number_float_t /*value*/, const Json::string_t& /*text*/) { return true; }
  bool string(Json::string_t& /*value*/) { return true; }
  bool binary(Json::binary_t& /*value*/) { return true; }
  bool start_object(size_t /*size*/) { return true; }
  bool key(Json::string_t& /*name*/) { return true; }
  bool end_object() { return true; }
  bool start_array(size_t /*size*/) { return true; }
  bool end_array() { return true; }
  bool parse_error(size_t /*position*/, const std::string& /*token*/, const nlohmann::detail::exception& /*error*/) {
    return false;
  }
};

// Of a long string, as much as the reason may quote; of a string of other
// characters, enough to find a fault near its start.
constexpr size_t kPlainInString = 1024;
constexpr size_t kFaultStringBytes = 64 * 1024;

/// Takes every value and keeps nothing: only whether the document parses,
/// and where it stops, matter.
struct FaultFinder : JsonHandler {
  std::optional<size_t> read;  // the bytes read, the offending one included
  std::string reason;
  bool syntax = false;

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
  Compactor compactor(document, kPlainInString, kFaultStringBytes);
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

std::string notJsonText(const JsonFault& fault, std::string_view document, const Secrets& secrets) {
  std::string text = "the document is not valid JSON at line " + std::to_string(fault.at.line) + ", column " +
                     std::to_string(fault.at.column) + ": " + secrets.excerpt(fault.reason, kJsonReasonBytes);
  if (looksLikeConfigurationLanguage(document))
    text +=
        "; it is written in the agent's configuration-file language, and the API takes JSON: write the service "
        "as a JSON object";
  return text;
}

namespace {

bool equalNoCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

/// Whether key `name` matches the field `field` (given in lower case) as
/// the agent's decoder matches keys: by Unicode simple case folding, under
/// which only two characters outside ASCII fold to an ASCII letter, the
/// long s (U+017F) to s and the Kelvin sign (U+212A) to k.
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

/// A member that names the service: its last string value, and whether
/// that value was too long to read whole.
struct Member {
  std::optional<std::string> value;
  bool cut = false;
};

/// Reads the top-level members that name the service and skips the rest.
class MemberReader : public JsonHandler {
 public:
  explicit MemberReader(const Compactor& compactor) : compactor_(compactor) {}

  // A null leaves the member as an earlier one set it, as the agent's
  // decoder leaves a string field.
  bool null() {
    if (!topLevelValue()) return false;
    pending_ = nullptr;
    return true;
  }
  bool boolean(bool /*value*/) { return notString(); }
  bool number_integer(Json::number_integer_t /*value*/) { return notString(); }
  bool number_unsigned(Json::number_unsigned_t /*value*/) { return notString(); }
  bool number_float(Json::number_float_t /*value*/, const Json::string_t& /*text*/) { return notString(); }
  bool string(Json::string_t& value) {
    if (!topLevelValue()) return false;
    if (pending_ != nullptr) {
      pending_->cut = compactor_.cutStrings() > cutsSeen_;
      pending_->value = std::move(value);
    }
    cutsSeen_ = compactor_.cutStrings();
    pending_ = nullptr;
    return true;
  }
  bool binary(Json::binary_t& /*value*/) { return notString(); }
  bool start_object(size_t /*size*/) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(size_t /*size*/) { return open(false); }
  bool end_array() { return close(); }
  bool key(Json::string_t& name) {
    cutsSeen_ = compactor_.cutStrings();
    pending_ = depth_ == 1 ? memberOf(name) : nullptr;
    pendingName_ = name;
    return true;
  }
  bool parse_error(size_t /*position*/, const std::string& /*token*/, const nlohmann::detail::exception& error) {
    problem_ = error.what();
    return false;
  }

  std::optional<std::string> problem_;
  Member id_, name_, ns_, partition_;

 private:
  Member* memberOf(std::string_view name) {
    const auto is = [&](std::string_view field) { return keyMatches(name, field); };
    if (is("id")) return &id_;
    if (is("name")) return &name_;
    if (is("namespace")) return &ns_;
    if (is("partition")) return &partition_;
    return nullptr;
  }
  bool topLevelValue() {
    if (depth_ == 0 && !sawObject_) {
      problem_ = "the document is not a JSON object";
      return false;
    }
    return true;
  }
  bool notString() {
    if (!topLevelValue()) return false;
    if (pending_ != nullptr) {
      problem_ = "the document's " + inQuotes(pendingName_) + " is not a string";
      return false;
    }
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) {
      if (!object) return topLevelValue();  // an array: not an object
      sawObject_ = true;
    } else if (pending_ != nullptr) {
      return notString();
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  const Compactor& compactor_;
  size_t cutsSeen_ = 0;
  int depth_ = 0;
  bool sawObject_ = false;
  Member* pending_ = nullptr;
  std::string pendingName_;
};

// Of a string that decides nothing here, enough to parse.
constexpr size_t kCountedStringBytes = 1024;

/// Counts the top-level members and keeps the first one's name.
struct MemberCounter : JsonHandler {
  int depth = 0;
  size_t members = 0;
  std::string first;
  bool notObject = false;

  bool value() { return depth > 0 || !(notObject = true); }
  bool null() { return value(); }
  bool boolean(bool /*v*/) { return value(); }
  bool number_integer(Json::number_integer_t /*v*/) { return value(); }
  bool number_unsigned(Json::number_unsigned_t /*v*/) { return value(); }
  bool number_float(Json::number_float_t /*v*/, const Json::string_t& /*t*/) { return value(); }
  bool string(Json::string_t& /*v*/) { return value(); }
  bool binary(Json::binary_t& /*v*/) { return value(); }
  bool start_object(size_t /*size*/) {
    ++depth;
    return true;
  }
  bool end_object() {
    --depth;
    return true;
  }
  bool start_array(size_t /*size*/) {
    if (!value()) return false;
    ++depth;
    return true;
  }
  bool end_array() {
    --depth;
    return true;
  }
  bool key(Json::string_t& name) {
    if (depth == 1 && members++ == 0) first = name;
    return true;
  }
};

}  // namespace

bool soleMemberIs(std::string_view document, std::string_view name) {
  Compactor compactor(document, SIZE_MAX, kCountedStringBytes);
  MemberCounter counter;
  return Json::sax_parse(CompactIterator(&compactor), CompactIterator(nullptr), &counter, Json::input_format_t::json,
                         false) &&
         !counter.notObject && counter.members == 1 && equalNoCase(counter.first, name);
}

std::expected<ServiceIdentity, std::string> serviceIdentity(std::string_view document, const Secrets& secrets) {
  // The agent's decoder takes no byte order mark, and reads the first JSON
  // value of the body, whatever follows it.
  if (document.starts_with("\xef\xbb\xbf")) return std::unexpected(std::string(kByteOrderMarkCause));
  if (const auto fault = jsonFault(document, JsonExtent::kFirstValue))
    return std::unexpected(notJsonText(*fault, document, secrets));
  // Numbers and blanks shortened, as for the check; strings read up to the
  // longest URL, since a longer one can make no endpoint.
  Compactor compactor(document, SIZE_MAX, kLongestUrl);
  MemberReader reader(compactor);
  const bool read = Json::sax_parse(CompactIterator(&compactor), CompactIterator(nullptr), &reader,
                                    Json::input_format_t::json, false);
  if (!read) return std::unexpected(reader.problem_.value_or("the document is not a JSON object"));

  const Member& id = reader.id_.value.value_or("").empty() ? reader.name_ : reader.id_;
  if (id.value.value_or("").empty())
    return std::unexpected("the document names no service: it has no \"ID\" and no \"Name\"");
  if (id.cut || reader.ns_.cut || reader.partition_.cut) return std::unexpected(endpointTooLong());
  ServiceIdentity identity{*id.value, reader.ns_.value.value_or(""), reader.partition_.value.value_or("")};
  if (identity.id == "." || identity.id == "..")
    return std::unexpected("the service ID " + inQuotes(identity.id) + " cannot be a segment of the endpoint's path");
  return identity;
}

std::optional<std::string> registrationProblem(std::string_view document, const Secrets& secrets) {
  if (document.starts_with("\xef\xbb\xbf")) return std::string(kByteOrderMarkCause);
  if (const auto fault = jsonFault(document, JsonExtent::kFirstValue)) return notJsonText(*fault, document, secrets);
  if (soleMemberIs(document, "service"))
    return "the document is in the agent's configuration file form, {\"service\": {...}}: the registration endpoint "
           "takes the inner object alone";
  Compactor compactor(document, SIZE_MAX, kLongestUrl);
  MemberReader reader(compactor);
  if (!Json::sax_parse(CompactIterator(&compactor), CompactIterator(nullptr), &reader, Json::input_format_t::json,
                       false))
    return reader.problem_.value_or("the document is not a JSON object");
  if (reader.name_.value.value_or("").empty())
    return std::string(
        "the document has no \"Name\" that is a non-empty string, and the agent registers no "
        "service without one");
  return std::nullopt;
}
