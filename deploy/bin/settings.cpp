// SPDX-License-Identifier: Apache-2.0
#include "settings.h"

#include <algorithm>
#include <cstdlib>

#include "read_file.h"

std::string env(const char* name, std::string_view def) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string(def);
  return value;
}

std::string composeRegUrl(std::string_view addr, std::string_view port) {
  std::string url = "https://";
  url += addr;
  url += ':';
  url += port;
  url += "/v1/agent/service/register?replace-existing-checks=true";
  return url;
}

namespace {

constexpr size_t kTokenFileLimit = 64 * 1024;

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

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

/// A host name as certificates carry it: no scheme, port, path, blank or
/// control character.
bool isServerName(std::string_view name) {
  return std::ranges::all_of(name, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f && c != ':' && c != '/' && c != '@' && c != '?' && c != '#' && c != '[' && c != ']' &&
           c != '\\';
  });
}

}  // namespace

std::optional<std::string> settingsProblem(const ClientSettings& settings) {
  if (!settings.tokenFile.empty() && !settings.token.empty())
    return std::string("API_REGISTRY_TOKEN and API_REGISTRY_TOKEN_FILE are both set; set one of them");
  if (std::ranges::any_of(settings.token, isControl))
    return std::string("API_REGISTRY_TOKEN holds a line break or another control character");
  if (settings.clientCertificate.empty() != settings.clientKey.empty())
    return std::string("API_REGISTRY_CLIENT_CERT and API_REGISTRY_CLIENT_KEY must be set together; only ") +
           (settings.clientKey.empty() ? "API_REGISTRY_CLIENT_CERT" : "API_REGISTRY_CLIENT_KEY") + " is set";
  if (!settings.tlsServerName.empty() && !isServerName(settings.tlsServerName))
    return std::string(
        "API_REGISTRY_TLS_SERVER_NAME is not a host name: give the name alone, as the agent's "
        "certificate carries it (client.dc1.example), without scheme, port or blanks");
  return std::nullopt;
}

std::optional<std::string> readTokenFile(ClientSettings& settings) {
  const auto content = readFile(settings.tokenFile.c_str(), kTokenFileLimit);
  if (!content) return "API_REGISTRY_TOKEN_FILE: " + content.error();
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const std::string_view text = content->view();
  const size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return "API_REGISTRY_TOKEN_FILE: " + settings.tokenFile + " holds no token";
  settings.token = text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
  settings.secrets.push_back(settings.token);
  if (std::ranges::any_of(settings.token, isControl))
    return "API_REGISTRY_TOKEN_FILE: the token in " + settings.tokenFile +
           " holds a line break or another control character";
  return std::nullopt;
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
