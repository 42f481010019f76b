// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

/// The service that a registration document registers, as the agent reads
/// the document: what a deregistration names.
struct ServiceIdentity {
  std::string id;         ///< the top-level "ID", else "Name"
  std::string ns;         ///< the top-level "Namespace"; empty: none
  std::string partition;  ///< the top-level "Partition"; empty: none
};

/// The service of `document`, its top-level members matched in any letter
/// case, the last of a repeated one counting; an "ID" that is missing, null
/// or empty gives way to "Name". A failure text says what is wrong: the
/// document is not JSON (with the line and column), not an object, names no
/// service, holds a member that is not a string, or an ID that cannot be a
/// path segment.
[[nodiscard]] std::expected<ServiceIdentity, std::string> serviceIdentity(std::string_view document);

/// What the agent would refuse at once in a registration `document`: a
/// byte order mark, no JSON (with the line and column), not an object, the
/// configuration file's form, or no "Name" that is a non-empty string.
[[nodiscard]] std::optional<std::string> registrationProblem(std::string_view document);

/// `text` percent-escaped as one segment of a URL's path: only the
/// characters that RFC 3986 allows there stay as they are, so that "/", "?",
/// "#", "%", blanks and non-ASCII bytes are escaped.
[[nodiscard]] std::string pathSegment(std::string_view text);
/// `text` percent-escaped as a value in a URL's query.
[[nodiscard]] std::string queryValue(std::string_view text);

/// Whether `document` is a JSON object whose only top-level member is
/// `name`, in any letter case.
[[nodiscard]] bool soleMemberIs(std::string_view document, std::string_view name);
