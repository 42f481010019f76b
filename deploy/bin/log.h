// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "one_line.h"
#include "secrets.h"

/// One log line: local date and time, a blank, the message, and a line feed
/// unless the message already ends with one. No level, no program name.
[[nodiscard]] std::string formatLogLine(const std::tm& localTime, std::string_view message);

/// The tool's only sink for standard error. It knows the run's secrets, so
/// that no line it writes can carry one, whichever step composed the text,
/// and it keeps every message on one line, so that no setting or answer can
/// forge a line of its own.
class Log {
 public:
  /// `secrets` must outlive the log; one learnt later is masked from then on.
  explicit Log(const Secrets& secrets);

  void line(std::string_view message) const;

  /// Logs the failure text and ends the process with status 1.
  [[noreturn]] void fatal(std::string_view failure) const;
  /// A request that was not delivered: the failure as it happened, then the
  /// same text as the run's last line, and status 1.
  [[noreturn]] void fatalTwice(std::string_view failure) const;

 private:
  const Secrets& secrets_;
};
