// SPDX-License-Identifier: Apache-2.0
#include "process/service_environment.h"

#include <algorithm>
#include <array>

namespace {

/// The settings whose value may carry a password in its userinfo: the
/// agent's basic authentication, and the proxy's.
constexpr std::array<std::string_view, 3> kWithUserinfo = {"API_REGISTRY_ADDR", "HTTPS_PROXY", "https_proxy"};

}  // namespace

std::string withoutUserinfo(std::string_view value) {
  // The userinfo ends at the last '@', as the tool itself reads a password
  // there: a '/', '?' or '#' in the password is no part of a path.
  const size_t scheme = value.find("://");
  const size_t begin = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t at = value.rfind('@');
  if (at == std::string_view::npos || at < begin) return std::string(value);
  return std::string(value.substr(0, begin)).append(value.substr(at + 1));
}

std::vector<std::string> serviceEnvironment(const char* const* environment) {
  std::vector<std::string> out;
  for (const char* const* entry = environment; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (name == kTokenVariable || name == kNotifyVariable) continue;
    if (std::ranges::find(kWithUserinfo, name) != kWithUserinfo.end() && name.size() < text.size())
      out.push_back(std::string(name) + "=" + withoutUserinfo(text.substr(name.size() + 1)));
    else
      out.emplace_back(text);
  }
  return out;
}
