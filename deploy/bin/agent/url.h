// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

/// The most of a URL that a line shows.
inline constexpr size_t kShownUrlBytes = 400;

/// The URL in double quotes for a failure text: its password masked, quotes
/// and backslashes escaped, kept on one line, and cut after
/// kShownUrlBytes with "...".
[[nodiscard]] std::string quotedUrl(std::string_view url, bool redact = true);
/// The endpoint composed from `addr` and the port, as a line quotes it: a
/// password masked only where `addr` carries one, since an '@' in the port
/// makes no secret of what stands before it.
[[nodiscard]] std::string quotedEndpoint(std::string_view url, std::string_view addr);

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
/// The same, or libcurl's reason why `url` does not parse.
[[nodiscard]] std::expected<Target, std::string> parseUrl(const std::string& url);

/// `url` with its host replaced, as libcurl writes URLs, or libcurl's reason
/// why not.
[[nodiscard]] std::expected<std::string, std::string> withHost(const std::string& url, const std::string& host);

/// A Location, relative or absolute, resolved against the URL that answered
/// with it, the way libcurl resolves it, or libcurl's reason why it cannot be.
[[nodiscard]] std::expected<std::string, std::string> resolveLocation(const std::string& base,
                                                                      const std::string& location);

/// The port, or the scheme's own (443) when the URL gives none.
[[nodiscard]] std::string effectivePort(const Target& target);

/// Whether two targets are the same host and port: the token goes to the
/// agent that the settings name and to no other.
[[nodiscard]] bool sameAuthority(const Target& a, const Target& b);

/// `text` percent-escaped as one segment of a URL's path: only the
/// characters that RFC 3986 allows there stay as they are, so that "/", "?",
/// "#", "%", blanks and non-ASCII bytes are escaped.
[[nodiscard]] std::string pathSegment(std::string_view text);
/// `text` percent-escaped as a value in a URL's query.
[[nodiscard]] std::string queryValue(std::string_view text);
