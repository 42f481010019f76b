// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>

/// The URL in double quotes for a failure text: its password masked, quotes
/// and backslashes escaped, and kept on one line.
[[nodiscard]] std::string quotedUrl(std::string_view url);

/// Where the first '%' that starts no valid escape stands, if any.
[[nodiscard]] std::optional<size_t> badEscape(std::string_view url);

/// The parts of an absolute URL as libcurl reads it.
struct Target {
  std::string scheme;
  std::string host;    // IPv6 in brackets
  std::string port;    // empty when the URL gives none
  std::string zone{};  // of an IPv6 link-local host; empty: none
  std::string path{};
  std::string query{};    // without its '?'; empty: none
  bool fragment = false;  // whether the URL has one
};
[[nodiscard]] std::optional<Target> parseTarget(const std::string& url);

/// `url` with its host replaced, as libcurl writes URLs.
[[nodiscard]] std::optional<std::string> withHost(const std::string& url, const std::string& host);

/// A Location, relative or absolute, resolved against the URL that answered
/// with it, the way libcurl resolves it.
[[nodiscard]] std::optional<std::string> resolveLocation(const std::string& base, const std::string& location);

/// The port, or the scheme's own (443) when the URL gives none.
[[nodiscard]] std::string effectivePort(const Target& target);

/// Whether two targets are the same host and port: the token goes to the
/// agent that the settings name and to no other.
[[nodiscard]] bool sameAuthority(const Target& a, const Target& b);
