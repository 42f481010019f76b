// SPDX-License-Identifier: Apache-2.0
#include "settings.h"

#include <algorithm>
#include <cstdlib>

#include "build_config.h"
#include "read_file.h"

// Collects the client's settings from environment variables, composes the registration URL and
// checks the optional settings. `clientSettingsFromEnvironment` only gathers strings;
// contradictions between them are left to `checkSettings`. That check has to see the token as the
// environment gave it: run after a file's token was stored in `token`, it would report both
// variables as set. `readTokenFile` therefore applies the control character rule to its token
// itself.
const std::string_view kDefaultRegistryHost = kBuildDefaultRegistryHost;

// The result is a copy, so it stays valid if the environment changes later.
std::string env(const char* name, std::string_view def) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string(def);
  return value;
}

// The port is joined on with a bare colon, so an IPv6 address has to arrive in its brackets.
std::string composeRegUrl(std::string_view addr, std::string_view port) {
  std::string url = "https://";
  url += addr;
  url += ':';
  url += port;
  url += kRegistrationPath;
  url += '?';
  url += kRegistrationQuery;
  return url;
}

namespace {

// Passed to `readFile` as its bound; a larger file fails with "larger than 64 KiB".
constexpr size_t kTokenFileLimit = 64 * 1024;

// Without the cast, bytes from 0x80 up would be negative where `char` is signed, and would count
// as control characters.
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

/// A host name as certificates carry it: no scheme, port, path, blank or
/// control character.
bool isServerName(std::string_view name) {
  // True for an empty name as well, so the caller tests for that first.
  return std::ranges::all_of(name, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f && c != ':' && c != '/' && c != '@' && c != '?' && c != '#' && c != '[' && c != ']' &&
           c != '\\';
  });
}

}  // namespace

// The inner `env` is the outer one's default: the upper-case proxy variable wins, and the
// lower-case one counts when that is unset or empty.
ClientSettings clientSettingsFromEnvironment() {
  return {
      .httpsProxy = env("HTTPS_PROXY", env("https_proxy", "")),
      .noProxy = env("NO_PROXY", env("no_proxy", "")),
      .caFile = env("SSL_CERT_FILE", ""),
      .caDir = env("SSL_CERT_DIR", ""),
      .token = env("API_REGISTRY_TOKEN", ""),
      .tokenFile = env("API_REGISTRY_TOKEN_FILE", ""),
      .clientCertificate = env("API_REGISTRY_CLIENT_CERT", ""),
      .clientKey = env("API_REGISTRY_CLIENT_KEY", ""),
      .tlsServerName = env("API_REGISTRY_TLS_SERVER_NAME", ""),
  };
}

std::expected<void, std::string> checkSettings(const ClientSettings& settings) {
  if (!settings.tokenFile.empty() && !settings.token.empty())
    return std::unexpected("API_REGISTRY_TOKEN and API_REGISTRY_TOKEN_FILE are both set; set one of them");
  if (std::ranges::any_of(settings.token, isControl))
    return std::unexpected("API_REGISTRY_TOKEN holds a line break or another control character");
  // The two differ only when exactly one is set; the text then names that one.
  if (settings.clientCertificate.empty() != settings.clientKey.empty())
    return std::unexpected(
        std::string("API_REGISTRY_CLIENT_CERT and API_REGISTRY_CLIENT_KEY must be set together; only ") +
        (settings.clientKey.empty() ? "API_REGISTRY_CLIENT_CERT" : "API_REGISTRY_CLIENT_KEY") + " is set");
  if (!settings.tlsServerName.empty() && !isServerName(settings.tlsServerName))
    return std::unexpected(
        "API_REGISTRY_TLS_SERVER_NAME is not a host name: give the name alone, as the agent's "
        "certificate carries it (client.dc1.example), without scheme, port or blanks");
  return {};
}

std::expected<std::string, std::string> readTokenFile(const std::string& path) {
  const auto content = readFile(path.c_str(), kTokenFileLimit);
  if (!content) return std::unexpected("API_REGISTRY_TOKEN_FILE: " + content.error());
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const std::string_view text = content->view();
  const size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return std::unexpected("API_REGISTRY_TOKEN_FILE: " + path + " holds no token");
  // For "  abc\n" `begin` is 2 and the last kept byte 4, so the length is 3. The second search
  // cannot fail, since the first found a byte.
  std::string token(text.substr(begin, text.find_last_not_of(blanks) - begin + 1));
  // Only the ends were trimmed, so a file with two lines of text is refused here.
  if (std::ranges::any_of(token, isControl))
    return std::unexpected("API_REGISTRY_TOKEN_FILE: the token in " + path +
                           " holds a line break or another control character");
  return token;
}
