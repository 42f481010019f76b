// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>

/// What a heartbeat tick tells the agent of the service's health: one
/// failed probe warns, two in a row fail, a passing one passes again. The
/// note stays the same while the state does, so that the agent has
/// nothing new to write to its servers while nothing changes.
class Health {
 public:
  enum class State { kPassing, kWarning, kCritical };
  struct Verdict {
    State state = State::kPassing;
    std::string note;                 ///< of a warning or a failure: the probe's failure that started it
    std::optional<std::string> line;  ///< at a change of state alone: what to log
  };

  /// The verdict of a tick whose probe passed (`failure` none) or failed.
  [[nodiscard]] Verdict next(const std::optional<std::string>& failure);

 private:
  State state_ = State::kPassing;
  std::string note_;
};
