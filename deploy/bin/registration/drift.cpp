// SPDX-License-Identifier: Apache-2.0
#include "registration/drift.h"

#include <nlohmann/json.hpp>

#include "base/one_line.h"

namespace {

using Json = nlohmann::json;

// Exceptions are off: text that does not parse gives a discarded value, which the is_object()
// checks of driftedFields turn away.
Json parsed(std::string_view text) { return Json::parse(text.begin(), text.end(), nullptr, false); }

}  // namespace

std::string driftedFields(std::string_view document, std::string_view answer) {
  const Json sent = parsed(document);
  const Json shown = parsed(answer);
  if (!sent.is_object() || !shown.is_object()) return {};
  std::string drifted;
  const std::pair<const char*, Json> fields[] = {
      {"Address", ""}, {"Port", 0}, {"Tags", Json::array()}, {"Meta", Json::object()}};
  for (const auto& [name, unset] : fields) {
    const auto agent = shown.find(name);
    if (agent == shown.end()) continue;
    Json mine = unset;
    // No break at a match, so a later duplicate overwrites an earlier one, and a later null puts
    // the unset value back.
    for (const auto& [key, value] : sent.items())
      if (equalNoCase(key, name)) mine = value.is_null() ? unset : value;
    // Null and unset compare equal: Tags of null here and [] in the document are no drift.
    const Json theirs = agent->is_null() ? unset : *agent;
    if (mine != theirs) drifted += (drifted.empty() ? "" : ", ") + std::string(name);
  }
  return drifted;
}

std::string DriftOnce::fields(std::string_view hash, std::string_view document, std::string_view answer) {
  if (hash_ == hash && !hash.empty()) return {};
  // Noted before the comparison, so a drift is returned once per run of equal hashes; only the
  // last is kept, so A, B, A looks three times.
  hash_ = std::string(hash);
  return driftedFields(document, answer);
}
