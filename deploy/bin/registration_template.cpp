// SPDX-License-Identifier: Apache-2.0
#include "registration_template.h"

// Builds the document in a fresh string, copying the stretches between address markers and putting
// `ip` in place of each one; the template stays untouched.
std::string substituteMarker(std::string_view regData, std::string_view ip) {
  std::string out;
  out.reserve(regData.size());
  size_t from = 0;
  for (size_t at = regData.find(kAddressMarker); at != std::string_view::npos;
       at = regData.find(kAddressMarker, from)) {
    out.append(regData, from, at - from);
    out.append(ip);
    from = at + kAddressMarker.size();
  }
  out.append(regData, from);
  return out;
}
