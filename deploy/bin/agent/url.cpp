// SPDX-License-Identifier: Apache-2.0
#include "agent/url.h"

#include <curl/curl.h>
#include <strings.h>

#include <cctype>
#include <memory>

#include "base/one_line.h"
#include "base/percent_coding.h"
#include "base/secrets.h"

namespace {

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using CurlText = std::unique_ptr<char, decltype(&curl_free)>;

// Gives an empty string both for a part that the URL lacks and for a failed read; a caller that
// must tell absence apart asks libcurl itself, as parseUrl does for the fragment. The text is
// libcurl's to free, and `owned` does so only after the return value has been copied from it.
std::string urlPart(CURLU* handle, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(handle, which, &text, 0) != CURLUE_OK) return {};
  const CurlText owned(text, curl_free);
  return text;
}

}  // namespace

std::string quotedEndpoint(std::string_view url, std::string_view addr) {
  return quotedUrl(url, !settingPassword(addr).empty());
}

std::string quotedUrl(std::string_view url, bool redact) {
  // Masking sees the whole URL, before the cut below: a cut could remove the '@' that shows a
  // password stands before it.
  std::string redacted = redact ? redactUrl(url) : std::string(url);
  // A URL that the document or the agent made long (a service ID of
  // megabytes) must not flood the log.
  if (redacted.size() > kShownUrlBytes) {
    redacted.resize(wholeCharacters(redacted, kShownUrlBytes));
    redacted += "...";
  }
  // Escaping follows the cut, so that no escape pair is split; the quoted text can therefore be
  // longer than kShownUrlBytes.
  std::string text = quotesEscaped(redacted);
  // Control characters as every log line escapes them; with the closing
  // quote after it, a line feed at the end is escaped too.
  text += '"';
  std::string out = "\"";
  out += oneLine(text);
  return out;
}

std::optional<size_t> badEscape(std::string_view url) {
  // In "a%2Fb%zz" the escape at 1 passes and 5 is returned; in "%4" the text ends too early for
  // two digits, so 0 is.
  for (size_t at = url.find('%'); at != std::string_view::npos; at = url.find('%', at + 1)) {
    if (at + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[at + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(url[at + 2])))
      return at;
  }
  return std::nullopt;
}

std::optional<Target> parseTarget(const std::string& url) {
  auto target = parseUrl(url);
  return target ? std::optional(std::move(*target)) : std::nullopt;
}

std::expected<Target, std::string> parseUrl(const std::string& url) {
  const Url handle(curl_url(), curl_url_cleanup);
  if (!handle) return std::unexpected("out of memory");
  CURLU* u = handle.get();
  // Without flags, libcurl guesses no scheme: "host/path" is refused, as is a scheme that it does
  // not support.
  if (const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(curl_url_strerror(rc));
  char* fragment = nullptr;
  const bool hasFragment = curl_url_get(u, CURLUPART_FRAGMENT, &fragment, 0) == CURLUE_OK;
  curl_free(fragment);
  // A port that the URL omits stays empty here, since libcurl is not asked for the default;
  // effectivePort fills it in.
  return Target{urlPart(u, CURLUPART_SCHEME),
                urlPart(u, CURLUPART_HOST),
                urlPart(u, CURLUPART_PORT),
                urlPart(u, CURLUPART_ZONEID),
                urlPart(u, CURLUPART_PATH),
                urlPart(u, CURLUPART_QUERY),
                hasFragment};
}

std::expected<std::string, std::string> withHost(const std::string& url, const std::string& host) {
  Url handle(curl_url(), curl_url_cleanup);
  if (!handle) return std::unexpected("out of memory");
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(curl_url_strerror(rc));
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_HOST, host.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(curl_url_strerror(rc));
  return urlPart(handle.get(), CURLUPART_URL);
}

std::expected<std::string, std::string> resolveLocation(const std::string& base, const std::string& location) {
  Url handle(curl_url(), curl_url_cleanup);
  if (!handle) return std::unexpected("out of memory");
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(curl_url_strerror(rc));
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return std::unexpected(curl_url_strerror(rc));
  return urlPart(handle.get(), CURLUPART_URL);
}

// The scheme is not looked at, so the target must be an https one.
std::string effectivePort(const Target& target) { return target.port.empty() ? "443" : target.port; }

bool sameAuthority(const Target& a, const Target& b) {
  return strcasecmp(a.host.c_str(), b.host.c_str()) == 0 && effectivePort(a) == effectivePort(b);
}

// Only the characters that RFC 3986 lets stand for themselves in a path
// segment, or in a query's value, stay as they are.
std::string pathSegment(std::string_view text) { return percentEncoded(text, "!$&'()*+,;=:@"); }

// No extra characters are let through, unlike in pathSegment: a bare '&' would end the value.
std::string queryValue(std::string_view text) { return percentEncoded(text); }
