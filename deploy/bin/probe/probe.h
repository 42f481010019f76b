// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/supervision.h"

// The probes of the service's own readiness and health: what the
// supervisor asks the service before it is registered, and at each
// heartbeat. No agent here.

/// One probe, as API_REGISTRY_READY or API_REGISTRY_HEALTH gives it.
struct Probe {
  enum class Form { kTcp, kHttp, kExec, kNotify } form = Form::kTcp;
  std::string host;               ///< of kTcp: an address literal
  uint16_t port = 0;              ///< of kTcp
  std::string url;                ///< of kHttp
  std::vector<std::string> argv;  ///< of kExec: the program as found on PATH first
  /// "tcp 127.0.0.1:8080", "http://127.0.0.1:8080/ready", "exec check-web --quick", "notify".
  [[nodiscard]] std::string text() const;
  /// How long one attempt may take: a connect or a GET is local, a
  /// program may need to start an interpreter.
  [[nodiscard]] std::chrono::milliseconds bound() const;
};

/// The probe of `value` for `variable`: "tcp" (127.0.0.1 and `port`, the
/// template's; none: a failure), "tcp:PORT", "tcp:HOST:PORT" ("[v6]:PORT"),
/// "http://..." or "https://...", "exec:PROGRAM ARG..." (split on blanks,
/// no shell; the program looked up in `path`, PATH), and, with
/// `notifyAllowed`, "notify". The failure is its line, naming `variable`.
[[nodiscard]] std::expected<Probe, std::string> parseProbe(std::string_view variable, std::string_view value,
                                                           std::optional<long> port, bool notifyAllowed,
                                                           std::optional<std::string_view> path);
