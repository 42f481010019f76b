// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/read_file.h"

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

/// What the template says that is probably wrong, before anything is sent:
/// an IPv6 `ip` filled into a URL without brackets ("http://__IP__:8080",
/// which no URL parser reads), or no marker but something like one
/// ("{{IP}}", "__ip__"), which would register as written. Each is a line.
[[nodiscard]] std::vector<std::string> templateWarnings(std::string_view templ, std::string_view ip);
