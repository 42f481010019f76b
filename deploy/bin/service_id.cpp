// SPDX-License-Identifier: Apache-2.0
#include "service_id.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "json_compact.h"
#include "json_fault.h"
#include "one_line.h"
#include "url.h"

namespace {

using Json = nlohmann::json;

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
class MemberReader {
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
constexpr size_t kStringBytes = 1024;

/// Counts the top-level members and keeps the first one's name.
struct MemberCounter {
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
  bool parse_error(size_t /*p*/, const std::string& /*t*/, const nlohmann::detail::exception& /*e*/) { return false; }
};

}  // namespace

bool soleMemberIs(std::string_view document, std::string_view name) {
  Compactor compactor(document, SIZE_MAX, kStringBytes);
  MemberCounter counter;
  return Json::sax_parse(CompactIterator(&compactor), CompactIterator(nullptr), &counter, Json::input_format_t::json,
                         false) &&
         !counter.notObject && counter.members == 1 && equalNoCase(counter.first, name);
}

std::expected<ServiceIdentity, std::string> serviceIdentity(std::string_view document) {
  // The agent's decoder takes no byte order mark, and reads the first JSON
  // value of the body, whatever follows it.
  if (document.starts_with("\xef\xbb\xbf")) return std::unexpected(std::string(kByteOrderMarkCause));
  if (const auto fault = jsonFault(document, JsonExtent::kFirstValue))
    return std::unexpected(notJsonText(*fault, document, fault->reason));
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

std::optional<std::string> registrationProblem(std::string_view document) {
  if (document.starts_with("\xef\xbb\xbf")) return std::string(kByteOrderMarkCause);
  if (const auto fault = jsonFault(document, JsonExtent::kFirstValue))
    return notJsonText(*fault, document, fault->reason);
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

// Only the characters that RFC 3986 lets stand for themselves in a path
// segment, or in a query's value, stay as they are.
std::string pathSegment(std::string_view text) { return percentEncoded(text, "!$&'()*+,;=:@"); }

std::string queryValue(std::string_view text) { return percentEncoded(text); }
