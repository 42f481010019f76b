// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "read_file.h"

/// Where every deployment puts its registration template.
inline constexpr const char* kTemplatePath = "/.app.config";

/// Room for any real registration document, many times over; a bound, so
/// that a template such as /dev/zero is refused rather than read until
/// memory runs out.
inline constexpr size_t kTemplateLimit = 64 * 1024 * 1024;

/// The address marker: these six bytes, matched exactly.
inline constexpr std::string_view kAddressMarker = "__IP__";

/// Turns the template into the document in place: every address marker
/// replaced by `ip`. Markers are found left to right, never overlap, and the
/// inserted text is never scanned again; every other byte passes through
/// untouched. The document is never copied beside the template, whatever
/// their sizes. Fails, leaving the template as it was, when the document
/// would be larger than `limit` (many markers and a long address can make a
/// bounded template an unbounded document), or when memory runs out.
[[nodiscard]] std::expected<void, std::string> substituteMarker(Bytes& regData, std::string_view ip,
                                                                size_t limit = kTemplateLimit);
