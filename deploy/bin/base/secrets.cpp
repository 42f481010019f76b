// SPDX-License-Identifier: Apache-2.0
#include "base/secrets.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <optional>
#include <utility>

#include "base/one_line.h"
#include "base/percent_coding.h"

namespace {

// Shorter than any token or generated password: such a value is also a
// common word or number, and is masked only where it stands alone.
constexpr size_t kShortSecret = 8;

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

enum class JsonStyle { kPlain, kSlash, kHtmlSafe };

/// `text` as a JSON encoder writes it inside a string.
std::string jsonEscaped(std::string_view text, JsonStyle style) {
  std::string out;
  char escape[16];
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '/' && style == JsonStyle::kSlash) {
      out += "\\/";
    } else if (c < 0x20 || ((c == '<' || c == '>' || c == '&') && style == JsonStyle::kHtmlSafe)) {
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else if (style == JsonStyle::kHtmlSafe && c == 0xe2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";  // as Go writes them
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string base64(std::string_view text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < text.size(); i += 3) {
    const auto byte = [&](size_t at) {
      return at < text.size() ? static_cast<unsigned>(static_cast<unsigned char>(text[at])) : 0u;
    };
    const unsigned value = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[(value >> 18) & 63];
    out += kAlphabet[(value >> 12) & 63];
    out += i + 1 < text.size() ? kAlphabet[(value >> 6) & 63] : '=';
    out += i + 2 < text.size() ? kAlphabet[value & 63] : '=';
  }
  return out;
}

}  // namespace

void Secrets::add(std::string secret) {
  if (secret.empty()) return;
  addForms(secret);
  secrets_.push_back(std::move(secret));
}

void Secrets::rotate(std::string_view previous, std::string next) {
  if (next.empty()) return;
  // The token it replaces leaves the run's fixed secrets for the two kept.
  if (const auto fixed = std::ranges::find(secrets_, previous); fixed != secrets_.end()) secrets_.erase(fixed);
  rotated_.clear();
  if (!previous.empty()) rotated_.emplace_back(previous);
  rotated_.push_back(std::move(next));
  forms_.clear();
  for (const std::string& secret : secrets_) addForms(secret);
  for (const std::string& secret : rotated_) addForms(secret);
}

void Secrets::addForms(const std::string& secret) {
  const auto addForm = [&](std::string form) {
    if (std::ranges::none_of(forms_, [&](const Form& f) { return f.text == form; }))
      forms_.push_back({std::move(form), secret.size() < kShortSecret});
  };
  // The forms in which an answer or a log line may carry it: as it is,
  // percent-encoded (a redirect's query, a form), each of those escaped by
  // a JSON encoder (plain, with "/" escaped, or HTML-safe as Go writes it),
  // and as the log itself escapes it.
  for (const std::string& text : {secret, percentEncoded(secret), percentEncoded(secret, {}, true)}) {
    addForm(text);
    addForm(jsonEscaped(text, JsonStyle::kPlain));
    addForm(jsonEscaped(text, JsonStyle::kSlash));
    addForm(jsonEscaped(text, JsonStyle::kHtmlSafe));
    addForm(oneLine(text));
  }
}

void Secrets::addSettingPassword(std::string_view setting) {
  const size_t begin = authorityStart(setting);
  const auto place = passwordBefore(setting, begin, setting.rfind('@'));
  if (!place || place->second == place->first) return;
  const std::string_view user = setting.substr(begin, place->first - 1 - begin);
  const std::string_view password = setting.substr(place->first, place->second - place->first);
  add(std::string(password));
  // libcurl decodes the userinfo before it sends it: the password as the
  // peer knows it, and the Basic credentials exactly as they went on the
  // wire, with and without their padding, which an echo of the request's
  // headers shows.
  const std::string decoded = percentDecoded(password);
  if (decoded != password) add(decoded);
  for (const std::string& pair :
       {percentDecoded(user) + ":" + decoded, std::string(user) + ":" + std::string(password)}) {
    std::string credentials = base64(pair);
    add(credentials);
    while (credentials.ends_with('=')) credentials.pop_back();
    add(std::move(credentials));
  }
}

void Secrets::allow(std::string text) {
  if (!text.empty()) allowed_.push_back(std::move(text));
}

std::vector<std::pair<size_t, size_t>> Secrets::matches(std::string_view text) const {
  std::vector<std::pair<size_t, size_t>> spans;
  for (const Form& form : forms_)
    for (size_t at = text.find(form.text); at != std::string_view::npos; at = text.find(form.text, at + 1)) {
      const size_t end = at + form.text.size();
      const bool alone = (at == 0 || !isWordByte(text[at - 1])) && (end == text.size() || !isWordByte(text[end]));
      if (!form.short_ || alone) spans.emplace_back(at, end);
    }
  if (spans.empty()) return spans;

  // A secret's text inside an allowed text (the endpoint as logged) stands
  // in its own place there, not as the secret.
  std::vector<std::pair<size_t, size_t>> shelters;
  for (const std::string& allowed : allowed_)
    for (size_t at = text.find(allowed); at != std::string_view::npos; at = text.find(allowed, at + 1))
      shelters.emplace_back(at, at + allowed.size());
  std::erase_if(spans, [&](const auto& span) {
    return std::ranges::any_of(shelters,
                               [&](const auto& s) { return s.first <= span.first && span.second <= s.second; });
  });

  // Overlapping secrets are masked as one: the union of their matches.
  std::ranges::sort(spans);
  std::vector<std::pair<size_t, size_t>> merged;
  for (const auto& span : spans) {
    if (!merged.empty() && span.first < merged.back().second)
      merged.back().second = std::max(merged.back().second, span.second);
    else
      merged.push_back(span);
  }
  return merged;
}

std::string Secrets::mask(std::string_view text) const {
  if (forms_.empty()) return std::string(text);
  std::string out;
  size_t done = 0;
  for (const auto& [begin, end] : matches(text)) {
    out.append(text, done, begin - done);
    out += "***";
    done = end;
  }
  out.append(text, done);
  return out;
}

std::string Secrets::maskedJsonString(std::string_view text) const {
  std::vector<size_t> cuts;
  const std::string encoded = jsonString(mask(text), &cuts);
  if (forms_.empty()) return encoded;
  // Each match widened to the characters that it touches, within the quotes.
  std::vector<std::pair<size_t, size_t>> spans;
  for (auto [begin, end] : matches(encoded)) {
    begin = std::clamp(begin, cuts.front(), cuts.back());
    end = std::clamp(end, cuts.front(), cuts.back());
    if (begin == end) continue;
    const auto first = std::prev(std::ranges::upper_bound(cuts, begin));
    const auto last = std::ranges::lower_bound(cuts, end);
    // Inside one character's escape, a short secret ("\"" in \") is only a
    // piece of that escape, which the first pass saw as the character.
    if (last == std::next(first) && (begin != *first || end != *last)) continue;
    begin = *first;
    end = *last;
    if (!spans.empty() && begin <= spans.back().second)
      spans.back().second = std::max(spans.back().second, end);
    else
      spans.emplace_back(begin, end);
  }
  std::string out;
  size_t done = 0;
  for (const auto& [begin, end] : spans) {
    out.append(encoded, done, begin - done);
    out += "***";
    done = end;
  }
  return out.append(encoded, done);
}

std::string Secrets::maskStart(std::string_view text) const {
  std::string out = mask(text);
  for (const Form& form : forms_) {
    const std::string_view secret = form.text;
    for (size_t k = std::min(secret.size() - 1, out.size()); k > 0; --k) {
      if (!std::string_view(out).ends_with(secret.substr(0, k))) continue;
      // A short secret is one only as a word of its own: "bad" does not end
      // in the password "dev"'s first letters.
      const size_t at = out.size() - k;
      if (form.short_ && at > 0 && isWordByte(out[at - 1])) continue;
      out.resize(at);
      break;
    }
  }
  return out;
}

std::string Secrets::excerpt(std::string_view text, size_t bytes) const {
  if (text.size() <= bytes) return mask(text);
  return maskStart(text.substr(0, wholeCharacters(text, bytes))) + "...";
}

bool Secrets::touches(std::string_view text, size_t begin, size_t end) const {
  return std::ranges::any_of(secrets_, [&](const std::string& secret) {
    for (size_t found = text.find(secret); found != std::string_view::npos; found = text.find(secret, found + 1))
      if (found < end && begin < found + secret.size()) return true;
    return false;
  });
}

std::string settingPassword(std::string_view value) {
  const size_t begin = authorityStart(value);
  const auto password = passwordBefore(value, begin, value.rfind('@'));
  if (!password) return {};
  return std::string(value.substr(password->first, password->second - password->first));
}

std::string redactUrl(std::string_view url) {
  std::string out(url);
  const size_t begin = authorityStart(url);
  const size_t end = std::min(url.find_first_of("/?#", begin), url.size());
  if (const auto password = passwordBefore(url, begin, url.rfind('@', end)))
    out.replace(password->first, password->second - password->first, "***");
  return out;
}
