// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>

/// Of Address, Port, Tags and Meta, those in which the service as the
/// agent shows it (`answer`, its service endpoint's JSON) differs from the
/// registration `document` that this run sent, named as "Address, Port";
/// empty when they agree. The document's members are matched in any letter
/// case, the last of a repeated one counting, as the agent reads them; one
/// that it lacks or gives as null is compared as the agent fills it ("", 0,
/// [], {}). A member that the answer lacks, or an answer or document that is
/// not a JSON object, says nothing.
[[nodiscard]] std::string driftedFields(std::string_view document, std::string_view answer);

/// The drift looked for once a content hash: another writer may have
/// replaced the registration, which is said once, and nothing is sent,
/// since it may be right and a fight would flap.
class DriftOnce {
 public:
  /// driftedFields of an answer with `hash`, unless that hash was looked
  /// at last (an empty hash is looked at each time).
  [[nodiscard]] std::string fields(std::string_view hash, std::string_view document, std::string_view answer);

 private:
  std::optional<std::string> hash_;
};
