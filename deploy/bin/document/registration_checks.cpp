// SPDX-License-Identifier: Apache-2.0
#include "document/registration_checks.h"

#include "base/one_line.h"
#include "document/agent_decoding.h"
#include "document/json_handler.h"

namespace {

/// Reads the checks of a registration in one parse, as the agent's decoder
/// reads them: the top-level "Check" when it is an object, and the objects
/// of "Checks", each with its TTL and ID members (the last of a repeated
/// one counting, a null leaving it unset); a repeated "Check" or "Checks"
/// replaces the earlier one.
class CheckReader : public JsonHandler {
 public:
  struct Check {
    bool empty = true;
    std::optional<std::string> ttl, id;
    bool ttlNotString = false;  ///< the last TTL was a value other than a string or null
  };
  std::optional<Check> check;
  std::vector<Check> checks;

  bool string(Json::string_t& value) {
    if (field_ != nullptr && depth_ == checkDepth_) {
      if (field_ == &current_->ttl) current_->ttlNotString = false;
      *field_ = std::move(value);
    }
    field_ = nullptr;
    return true;
  }
  bool null() {
    if (field_ != nullptr && field_ == &current_->ttl) current_->ttlNotString = false;
    field_ = nullptr;
    return true;
  }
  bool boolean(bool /*value*/) { return other(); }
  bool number_integer(Json::number_integer_t /*value*/) { return other(); }
  bool number_unsigned(Json::number_unsigned_t /*value*/) { return other(); }
  bool number_float(Json::number_float_t /*value*/, const Json::string_t& /*text*/) { return other(); }
  bool key(Json::string_t& name) {
    field_ = nullptr;
    if (depth_ == 1) {
      top_ = keyMatches(name, "check") ? Top::kCheck : keyMatches(name, "checks") ? Top::kChecks : Top::kOther;
    } else if (current_ != nullptr && depth_ == checkDepth_) {
      current_->empty = false;
      if (keyMatches(name, "ttl")) field_ = &current_->ttl;
      if (keyMatches(name, "checkid") || keyMatches(name, "id")) field_ = &current_->id;
    }
    return true;
  }
  bool start_object(size_t /*size*/) {
    (void)other();
    if (depth_ == 1 && top_ == Top::kCheck) current_ = &check.emplace();
    if (depth_ == 2 && inChecks_) current_ = &checks.emplace_back();
    if (current_ != nullptr && checkDepth_ == 0) checkDepth_ = depth_ + 1;
    ++depth_;
    return true;
  }
  bool start_array(size_t /*size*/) {
    (void)other();
    if (depth_ == 1 && top_ == Top::kChecks) {
      checks.clear();
      inChecks_ = true;
    }
    ++depth_;
    return true;
  }
  bool end_object() {
    if (depth_-- == checkDepth_) {
      current_ = nullptr;
      checkDepth_ = 0;
    }
    return true;
  }
  bool end_array() {
    if (depth_-- == 2) inChecks_ = false;
    return true;
  }

 private:
  /// A value that is neither a string nor null: of a TTL, one that the
  /// agent refuses.
  bool other() {
    if (field_ != nullptr && field_ == &current_->ttl && depth_ == checkDepth_) {
      current_->ttl.reset();
      current_->ttlNotString = true;
    }
    field_ = nullptr;
    return true;
  }

  enum class Top { kOther, kCheck, kChecks } top_ = Top::kOther;
  size_t depth_ = 0;
  size_t checkDepth_ = 0;  ///< the depth of the check's members; 0: in none
  bool inChecks_ = false;
  Check* current_ = nullptr;
  std::optional<std::string>* field_ = nullptr;
};

}  // namespace

std::vector<TtlCheck> ttlChecks(std::string_view original, std::string_view serviceId) {
  const std::optional<std::string> repaired = asTheAgentDecodes(original);
  const std::string_view document = repaired ? std::string_view(*repaired) : original;
  // The agent's decoder reads the first value.
  CheckReader reader;
  if (!Json::sax_parse(document.begin(), document.end(), &reader, Json::input_format_t::json, false)) return {};
  std::vector<const CheckReader::Check*> all;
  if (reader.check && !reader.check->empty) all.push_back(&*reader.check);
  for (const auto& check : reader.checks) all.push_back(&check);

  std::vector<TtlCheck> driven;
  for (size_t at = 0; at < all.size(); ++at) {
    if (all[at]->ttl.value_or("").empty() && !all[at]->ttlNotString) continue;
    std::string name = all[at]->id.value_or("");
    if (name.empty()) {
      // Appended in steps: g++ 12 warns of an overlap that cannot be in the
      // concatenation's inlined copy.
      name = "service:";
      name += serviceId;
      if (all.size() > 1) name += ":" + std::to_string(at + 1);
    }
    driven.push_back({std::move(name), all[at]->ttl.value_or(""), !all[at]->ttlNotString});
  }
  return driven;
}

std::optional<long> servicePort(std::string_view original) {
  const std::optional<std::string> repaired = asTheAgentDecodes(original);
  const std::string_view document = repaired ? std::string_view(*repaired) : original;
  const Json value = Json::parse(document.begin(), document.end(), nullptr, false);
  if (!value.is_object()) return std::nullopt;
  // The agent matches keys in any letter case; the last one counts.
  std::optional<long> port;
  for (const auto& [key, member] : value.items())
    if (equalNoCase(key, "Port")) port = member.is_number_integer() ? std::optional(member.get<long>()) : std::nullopt;
  return port;
}
