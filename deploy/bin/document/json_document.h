// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secrets.h"
#include "document/registration_checks.h"

// The registration document as JSON: where it stops being JSON, the form
// and the language it may be in instead, and the service it names, each as
// the agent's decoder reads the document.

/// Line and column, both from 1, of the byte at `offset` in `text`; columns
/// count characters of UTF-8, not bytes.
struct TextPosition {
  size_t line = 1;
  size_t column = 1;
};
[[nodiscard]] TextPosition textPosition(std::string_view text, size_t offset);

/// Where a document stops being JSON, and the parser's reason.
struct JsonFault {
  TextPosition at;
  std::string reason;  ///< whole: the caller masks and cuts it
};

/// How much of a document a decoder reads: all of it, or, as a stream
/// decoder such as the agent's does, its first value, ignoring what follows.
enum class JsonExtent { kWhole, kFirstValue };

/// Where and why `document` is not JSON (RFC 8259), or nothing when it is.
/// Only syntax faults count: a number too large for a double is JSON. The
/// document is only read, and the search keeps next to nothing of it,
/// whatever its size.
[[nodiscard]] std::optional<JsonFault> jsonFault(std::string_view document, JsonExtent extent = JsonExtent::kWhole);

/// What a line says of a document that is not JSON: "the document is not
/// valid JSON at line 2, column 1: " and the parser's reason, masked and cut
/// at kJsonReasonBytes (it may quote a long token); for a document in the
/// agent's configuration-file language, also that the API takes JSON.
[[nodiscard]] std::string notJsonText(const JsonFault& fault, std::string_view document, const Secrets& secrets);

/// Whether `document` starts like the agent's configuration-file language
/// (`service { name = "web" }`) rather than like JSON.
[[nodiscard]] bool looksLikeConfigurationLanguage(std::string_view document);

inline constexpr std::string_view kByteOrderMarkCause =
    "the document starts with a UTF-8 byte order mark, which the agent cannot decode: save the template without it";

/// A member that names the service: its last string value, and whether
/// that value was too long to read whole.
struct Member {
  std::optional<std::string> value;
  bool cut = false;
};

/// What one parse of a document finds: where it stops being JSON, and of
/// its first value whether it is an object, how many members it has and the
/// first one's name, the members that name the service (matched as the
/// agent's decoder matches keys), and a member of those that is not a string.
struct DocumentRead {
  std::optional<JsonFault> fault;
  bool object = false;
  size_t members = 0;
  std::string firstMember;
  Member id, name, ns, partition;
  std::optional<std::string> problem;
};
[[nodiscard]] DocumentRead readDocument(std::string_view document, JsonExtent extent);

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
[[nodiscard]] std::expected<ServiceIdentity, std::string> serviceIdentity(std::string_view document,
                                                                          const Secrets& secrets);

/// What the agent would refuse at once in a registration `document`: a
/// byte order mark, no JSON (with the line and column), not an object, the
/// configuration file's form, or no "Name" that is a non-empty string.
[[nodiscard]] std::optional<std::string> registrationProblem(std::string_view document, const Secrets& secrets);

/// Whether `document` is a JSON object whose only top-level member is
/// `name`, in any letter case.
[[nodiscard]] bool soleMemberIs(std::string_view document, std::string_view name);
