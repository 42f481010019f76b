// SPDX-License-Identifier: Apache-2.0
#include "service_id.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "json_compact.h"
#include "json_fault.h"

namespace {

using Json = nlohmann::json;

bool equalNoCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

/// Reads the top-level members that name the service and skips the rest.
class MemberReader {
 public:
  bool null() { return scalar(std::string()); }
  bool boolean(bool /*value*/) { return notString(); }
  bool number_integer(Json::number_integer_t /*value*/) { return notString(); }
  bool number_unsigned(Json::number_unsigned_t /*value*/) { return notString(); }
  bool number_float(Json::number_float_t /*value*/, const Json::string_t& /*text*/) { return notString(); }
  bool string(Json::string_t& value) { return scalar(value); }
  bool binary(Json::binary_t& /*value*/) { return notString(); }
  bool start_object(size_t /*size*/) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(size_t /*size*/) { return open(false); }
  bool end_array() { return close(); }
  bool key(Json::string_t& name) {
    pending_ = depth_ == 1 ? memberOf(name) : nullptr;
    pendingName_ = name;
    return true;
  }
  bool parse_error(size_t /*position*/, const std::string& /*token*/, const nlohmann::detail::exception& error) {
    problem_ = error.what();
    return false;
  }

  std::optional<std::string> problem_;
  std::optional<std::string> id_, name_, ns_, partition_;

 private:
  std::optional<std::string>* memberOf(std::string_view name) {
    // As the agent's decoder matches a document's keys to its fields.
    const auto is = [&](std::string_view want) { return equalNoCase(name, want); };
    if (is("ID")) return &id_;
    if (is("Name")) return &name_;
    if (is("Namespace")) return &ns_;
    if (is("Partition")) return &partition_;
    return nullptr;
  }
  bool topLevelValue() {
    if (depth_ == 0 && !sawObject_) {
      problem_ = "the document is not a JSON object";
      return false;
    }
    return true;
  }
  bool scalar(const std::string& value) {
    if (!topLevelValue()) return false;
    if (pending_ != nullptr) *pending_ = value;
    pending_ = nullptr;
    return true;
  }
  bool notString() {
    if (!topLevelValue()) return false;
    if (pending_ != nullptr) {
      problem_ = "the document's \"" + pendingName_ + "\" is not a string";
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

  int depth_ = 0;
  bool sawObject_ = false;
  std::optional<std::string>* pending_ = nullptr;
  std::string pendingName_;
};

/// A character that RFC 3986 lets stand for itself in a path segment.
bool unreserved(unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~'; }

std::string escaped(std::string_view text, std::string_view alsoAsIs) {
  std::string out;
  constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (unreserved(u) || alsoAsIs.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0f];
    }
  }
  return out;
}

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
  Compactor compactor(document, SIZE_MAX);
  MemberCounter counter;
  return Json::sax_parse(CompactIterator(&compactor), CompactIterator(nullptr), &counter) && !counter.notObject &&
         counter.members == 1 && equalNoCase(counter.first, name);
}

std::expected<ServiceIdentity, std::string> serviceIdentity(std::string_view document) {
  if (const auto fault = jsonFault(document))
    return std::unexpected("the document is not valid JSON at line " + std::to_string(fault->at.line) + ", column " +
                           std::to_string(fault->at.column) + ": " + fault->reason);
  // Strings are read whole; numbers and blanks shortened, as for the check.
  Compactor compactor(document, SIZE_MAX);
  MemberReader reader;
  const bool read = Json::sax_parse(CompactIterator(&compactor), CompactIterator(nullptr), &reader);
  if (!read) return std::unexpected(reader.problem_.value_or("the document is not a JSON object"));

  ServiceIdentity identity;
  identity.id = reader.id_.value_or("");
  if (identity.id.empty()) identity.id = reader.name_.value_or("");
  if (identity.id.empty()) return std::unexpected("the document names no service: it has no \"ID\" and no \"Name\"");
  if (identity.id == "." || identity.id == "..")
    return std::unexpected("the service ID \"" + identity.id + "\" cannot be a segment of the endpoint's path");
  identity.ns = reader.ns_.value_or("");
  identity.partition = reader.partition_.value_or("");
  return identity;
}

std::string pathSegment(std::string_view text) { return escaped(text, "!$&'()*+,;=:@"); }

std::string queryValue(std::string_view text) { return escaped(text, ""); }
