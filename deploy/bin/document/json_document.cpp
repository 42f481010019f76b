// SPDX-License-Identifier: Apache-2.0
#include "document/json_document.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/bounds.h"
#include "base/one_line.h"
#include "base/percent_coding.h"
#include "document/agent_decoding.h"
#include "document/json_compact.h"
#include "document/json_handler.h"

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

bool looksLikeConfigurationLanguage(std::string_view document) {
  size_t at = 0;
  // Blanks and comment lines, which that language allows before a block.
  while (at < document.size()) {
    if (isJsonBlank(document[at])) {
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
  while (at < document.size() && isJsonBlank(document[at])) ++at;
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

/// Reads the whole document in one parse: where it stops being JSON, and of
/// its first value whether it is an object, its members' count and first
/// name, and the members that name the service. A member that is not a
/// string is noted and the parse goes on, so that a syntax fault after it
/// is still found, and comes first.
class DocumentReader : public JsonHandler {
 public:
  explicit DocumentReader(const Compactor& compactor) : compactor_(compactor) {}

  // A null leaves the member as an earlier one set it, as the agent's
  // decoder leaves a string field.
  bool null() { return scalar(); }
  bool boolean(bool /*value*/) { return notString(); }
  bool number_integer(Json::number_integer_t /*value*/) { return notString(); }
  bool number_unsigned(Json::number_unsigned_t /*value*/) { return notString(); }
  bool number_float(Json::number_float_t /*value*/, const Json::string_t& /*text*/) { return notString(); }
  bool binary(Json::binary_t& /*value*/) { return notString(); }
  bool string(Json::string_t& value) {
    if (pending_ != nullptr) {
      pending_->cut = compactor_.cutStrings() > cutsSeen_;
      pending_->value = std::move(value);
    }
    cutsSeen_ = compactor_.cutStrings();
    return scalar();
  }
  bool start_object(size_t /*size*/) { return open(true); }
  bool start_array(size_t /*size*/) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& name) {
    cutsSeen_ = compactor_.cutStrings();
    if (depth_ == 1 && read.members++ == 0) read.firstMember = name;
    pending_ = depth_ == 1 ? memberOf(name) : nullptr;
    pendingName_ = name;
    return true;
  }
  bool parse_error(size_t position, const std::string& /*token*/, const nlohmann::detail::exception& error) {
    faultRead_ = position;
    // Only the parser's syntax errors (101) say where the bytes stop being
    // JSON; a number too large for a double, say, is JSON all the same.
    syntax_ = error.id == 101;
    // "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error ..."
    const std::string_view what = error.what();
    const size_t colon = what.find(": ", what.find("parse error"));
    faultReason_ = colon == std::string_view::npos ? what : what.substr(colon + 2);
    return false;
  }

  /// What the parse found, `valid` its result.
  DocumentRead finish(std::string_view document, bool valid, bool firstValue) {
    // A NUL after the first value is past what a stream decoder reads.
    const auto nul = firstValue && valid ? std::nullopt : compactor_.nulAt();
    if (!valid && syntax_ && faultRead_) {
      const size_t offset = compactor_.offsetOf(*faultRead_ > 0 ? *faultRead_ - 1 : 0);
      // The parser took the NUL for the end of the input.
      if (!nul || offset < *nul) read.fault = JsonFault{textPosition(document, offset), faultReason_};
    }
    if (!read.fault && nul && (valid || syntax_))
      read.fault = JsonFault{textPosition(document, *nul),
                             "syntax error - a NUL byte, which JSON allows nowhere but escaped in a string"};
    return std::move(read);
  }

  DocumentRead read;

 private:
  Member* memberOf(std::string_view name) {
    const auto is = [&](std::string_view field) { return keyMatches(name, field); };
    if (is("id")) return &read.id;
    if (is("name")) return &read.name;
    if (is("namespace")) return &read.ns;
    if (is("partition")) return &read.partition;
    return nullptr;
  }
  bool scalar() {
    pending_ = nullptr;
    return true;
  }
  bool notString() {
    if (pending_ != nullptr && !read.problem)
      read.problem = "the document's " + inQuotes(pendingName_) + " is not a string";
    return scalar();
  }
  bool open(bool object) {
    if (depth_ == 0) read.object = object;
    if (depth_ > 0 && pending_ != nullptr) notString();
    pending_ = nullptr;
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
  Member* pending_ = nullptr;
  std::string pendingName_;
  std::optional<size_t> faultRead_;
  std::string faultReason_;
  bool syntax_ = false;
};

}  // namespace

DocumentRead readDocument(std::string_view original, JsonExtent extent) {
  // The agent takes ill-formed text in a string and reads U+FFFD in its
  // place; a document with none is read where it stands, never copied.
  const std::optional<std::string> repaired = asTheAgentDecodes(original);
  const std::string_view document = repaired ? std::string_view(*repaired) : original;
  // Numbers and blanks shortened; strings read up to the longest URL, since
  // a longer one can make no endpoint, and the parser keeps no more.
  Compactor compactor(document, kLongestUrl);
  DocumentReader reader(compactor);
  const bool firstValue = extent == JsonExtent::kFirstValue;
  const bool valid = Json::sax_parse(CompactIterator(&compactor), CompactIterator(nullptr), &reader,
                                     Json::input_format_t::json, !firstValue);
  return reader.finish(document, valid, firstValue);
}

std::optional<JsonFault> jsonFault(std::string_view document, JsonExtent extent) {
  return readDocument(document, extent).fault;
}

bool soleMemberIs(std::string_view document, std::string_view name) {
  const DocumentRead read = readDocument(document, JsonExtent::kFirstValue);
  return !read.fault && read.object && read.members == 1 && equalNoCase(read.firstMember, name);
}

std::expected<ServiceIdentity, std::string> serviceIdentity(std::string_view document, const Secrets& secrets) {
  // The agent's decoder takes no byte order mark, and reads the first JSON
  // value of the body, whatever follows it.
  if (document.starts_with(kByteOrderMark)) return std::unexpected(std::string(kByteOrderMarkCause));
  const DocumentRead read = readDocument(document, JsonExtent::kFirstValue);
  if (read.fault) return std::unexpected(notJsonText(*read.fault, document, secrets));
  if (!read.object) return std::unexpected("the document is not a JSON object");
  if (read.problem) return std::unexpected(*read.problem);

  const Member& id = read.id.value.value_or("").empty() ? read.name : read.id;
  if (id.value.value_or("").empty())
    return std::unexpected("the document names no service: it has no \"ID\" and no \"Name\"");
  if (id.cut || read.ns.cut || read.partition.cut) return std::unexpected(endpointTooLong());
  ServiceIdentity identity{*id.value, read.ns.value.value_or(""), read.partition.value.value_or("")};
  if (identity.id == "." || identity.id == "..")
    return std::unexpected("the service ID " + inQuotes(identity.id) + " cannot be a segment of the endpoint's path");
  return identity;
}

std::optional<std::string> registrationProblem(std::string_view document, const Secrets& secrets) {
  if (document.starts_with(kByteOrderMark)) return std::string(kByteOrderMarkCause);
  const DocumentRead read = readDocument(document, JsonExtent::kFirstValue);
  if (read.fault) return notJsonText(*read.fault, document, secrets);
  if (!read.object) return std::string("the document is not a JSON object");
  if (read.members == 1 && equalNoCase(read.firstMember, "service"))
    return "the document is in the agent's configuration file form, {\"service\": {...}}: the registration endpoint "
           "takes the inner object alone";
  if (read.problem) return read.problem;
  if (read.name.value.value_or("").empty())
    return std::string(
        "the document has no \"Name\" that is a non-empty string, and the agent registers no "
        "service without one");
  return std::nullopt;
}
