// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "agent/failure.h"
#include "base/log.h"
#include "registration/look_policy.h"

/// What the watch says at each change of its state, one place for each,
/// built once for the service `id`.
class WatchLines {
 public:
  explicit WatchLines(std::string_view id);

  /// A look found the registration gone.
  [[nodiscard]] std::string gone() const;
  /// A pass found the check gone.
  [[nodiscard]] std::string checkGone() const;
  /// The third registration made again within ten minutes while contact held.
  [[nodiscard]] std::string reaper() const;
  /// Contact lost, the look tried again in `pause`.
  [[nodiscard]] static std::string lostContact(std::string_view failure, std::string_view pause);
  /// An answer that cannot be used, or a refusal, looked at again in `pause`.
  [[nodiscard]] static std::string refused(const SendFailure& failure, std::string_view pause);
  /// A look answered after lost contact (`refused`: after a refusal).
  [[nodiscard]] static std::string answeredAgain(bool refused);
  /// The agent sends no hash: looked at every `every`, without blocking.
  [[nodiscard]] std::string cannotHold(std::string_view every) const;
  /// Looks answered at once with nothing changed, though asked to wait `wait`.
  [[nodiscard]] std::string floor(std::string_view wait) const;
  /// The agent shows the service otherwise than registered, in `fields`.
  [[nodiscard]] std::string drift(std::string_view fields) const;

  /// Logs what the look policy's `line` asks for, at its severity: contact
  /// lines are warnings, a refusal's first line an error. `failure`: of a
  /// failed look; `pause`: the step's; `wait`: the looks'.
  void say(const Log& log, LookPolicy::Line line, const SendFailure* failure, std::string_view pause,
           std::string_view wait) const;

 private:
  std::string quoted_;
};
