// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

#include "base/secrets.h"

/// The secrets of a run that learnt `secrets`, as a run learns each.
inline Secrets secretsOf(const std::vector<std::string>& secrets) {
  Secrets known;
  for (const std::string& secret : secrets) known.add(secret);
  return known;
}
