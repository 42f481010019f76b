// SPDX-License-Identifier: Apache-2.0
#include "settings.h"

#include <algorithm>
#include <cstdlib>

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

struct Span {
  size_t begin = 0;
  size_t end = 0;
};

/// Where the password of the userinfo stands in `url`, if it has one.
bool findPassword(std::string_view url, Span& password) {
  size_t authority = url.find("://");
  authority = authority == std::string_view::npos ? 0 : authority + 3;
  const size_t authorityEnd = std::min(url.find_first_of("/?#", authority), url.size());
  const size_t at = url.rfind('@', authorityEnd);
  if (at == std::string_view::npos || at < authority) return false;
  const size_t colon = url.find(':', authority);
  if (colon == std::string_view::npos || colon > at) return false;
  password = {colon + 1, at};
  return true;
}

}  // namespace

std::string userinfoPassword(std::string_view url) {
  Span password;
  if (!findPassword(url, password)) return {};
  return std::string(url.substr(password.begin, password.end - password.begin));
}

std::string redactUrl(std::string_view url) {
  std::string out(url);
  Span password;
  if (findPassword(url, password)) out.replace(password.begin, password.end - password.begin, "***");
  return out;
}
