// SPDX-License-Identifier: Apache-2.0
#pragma once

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
