// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the agent takes from a registration beside its service: its checks
// with a TTL, and its port.

/// A check of the registration that a heartbeat passes: one with a TTL.
struct TtlCheck {
  std::string id;        ///< as the agent names it
  std::string ttl;       ///< as the document gives it
  bool isString = true;  ///< false: the TTL is a number, a boolean, an object or an array, which the agent refuses
};

/// The checks with a TTL in `document` (the top-level "Check", then each
/// object of "Checks"), read as the agent reads them: members matched in
/// any letter case, the last of a repeated one counting, a null leaving a
/// member unset (a TTL that is no string is one, isString false). A check's ID is its "CheckID" (or "ID") when that is
/// a non-empty string; otherwise the agent's own: "service:SERVICE" for a service with one check, else
/// "service:SERVICE:N", N its place among the service's checks from 1, "Check" first.
[[nodiscard]] std::vector<TtlCheck> ttlChecks(std::string_view document, std::string_view serviceId);

/// The top-level "Port" of `document` as the agent reads it (any letter
/// case, the last one counting), when it is a whole number.
[[nodiscard]] std::optional<long> servicePort(std::string_view document);
