// SPDX-License-Identifier: Apache-2.0
#include "secrets.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

namespace {

// Shorter than any token or generated password: such a value is also a
// common word or number, and is masked only where it stands alone.
constexpr size_t kShortSecret = 8;

// The cast matters: `isalnum` is undefined for the negative values that a signed `char` gives
// bytes from 0x80 up.
bool isWordByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

size_t authorityStart(std::string_view url) {
  const size_t scheme = url.find("://");
  return scheme == std::string_view::npos ? 0 : scheme + 3;
}

/// Where the password stands between `begin` and the '@' at `at`, if the
/// userinfo there has one.
std::optional<std::pair<size_t, size_t>> passwordBefore(std::string_view url, size_t begin, size_t at) {
  if (at == std::string_view::npos || at < begin) return std::nullopt;
  const size_t colon = url.find(':', begin);
  if (colon == std::string_view::npos || colon > at) return std::nullopt;
  return std::pair{colon + 1, at};
}

}  // namespace

Secrets::Secrets(std::vector<std::string> secrets) {
  for (std::string& secret : secrets) add(std::move(secret));
}

void Secrets::add(std::string secret) {
  // Empty values must stay out: `mask` would keep finding one at the end of the text, and `size()
  // - 1` in `maskStart` would wrap around.
  if (!secret.empty()) secrets_.push_back(std::move(secret));
}

std::string Secrets::mask(std::string_view text) const {
  std::string out(text);
  for (const std::string& secret : secrets_) {
    for (size_t at = out.find(secret); at != std::string::npos;) {
      const size_t end = at + secret.size();
      // A short secret "test" is masked in "test:" but left in "latest", where a letter precedes
      // it.
      const bool alone = (at == 0 || !isWordByte(out[at - 1])) && (end == out.size() || !isWordByte(out[end]));
      if (secret.size() < kShortSecret && !alone) {
        at = out.find(secret, at + 1);
        continue;
      }
      out.replace(at, secret.size(), "***");
      // Resumes after the three asterisks, so a secret that itself holds '*' is not found in its
      // own replacement.
      at = out.find(secret, at + 3);
    }
  }
  return out;
}

// Also drops a secret's beginning from the end of the text, trying the longest first: with the
// secret "hunter2secret", a text ending in "hunt" loses those four bytes.
std::string Secrets::maskStart(std::string_view text) const {
  std::string out = mask(text);
  for (const std::string_view secret : secrets_)
    for (size_t k = std::min(secret.size() - 1, out.size()); k > 0; --k)
      if (std::string_view(out).ends_with(secret.substr(0, k))) {
        out.resize(out.size() - k);
        break;
      }
  return out;
}

// Both ranges exclude their end: a secret at 10 to 16 touches 15 to 18, but not 16 to 19.
bool Secrets::touches(std::string_view text, size_t begin, size_t end) const {
  return std::ranges::any_of(secrets_, [&](const std::string& secret) {
    for (size_t found = text.find(secret); found != std::string_view::npos; found = text.find(secret, found + 1))
      if (found < end && begin < found + secret.size()) return true;
    return false;
  });
}

std::string settingPassword(std::string_view value) {
  const size_t begin = authorityStart(value);
  // Takes the last '@' of the whole value, so a password may itself contain '@', '/' or '?'.
  const auto password = passwordBefore(value, begin, value.rfind('@'));
  if (!password) return {};
  return std::string(value.substr(password->first, password->second - password->first));
}

std::string redactUrl(std::string_view url) {
  std::string out(url);
  const size_t begin = authorityStart(url);
  // The authority ends at the first of these, so an '@' in the path or query is not taken for the
  // end of the userinfo.
  const size_t end = std::min(url.find_first_of("/?#", begin), url.size());
  if (const auto password = passwordBefore(url, begin, url.rfind('@', end)))
    out.replace(password->first, password->second - password->first, "***");
  return out;
}
