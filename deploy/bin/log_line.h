// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

/// One log line: local date and time, a blank, the message, and a line feed
/// unless the message already ends with one. No level, no program name.
[[nodiscard]] std::string formatLogLine(const std::tm& localTime, std::string_view message);

/// Every occurrence of each secret in `text` replaced by "***".
[[nodiscard]] std::string maskSecrets(std::string_view text, const std::vector<std::string>& secrets);

/// Ends the process at once with `status`, skipping exit-time clean-up.
[[noreturn]] void endProcess(int status);

/// The tool's only sink for standard error. It knows the run's secrets, so
/// that no line it writes can carry one, whichever step composed the text.
class Log {
 public:
  explicit Log(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {}

  void line(std::string_view message) const;

  /// Logs the failure text and ends the process with status 1.
  [[noreturn]] void fatal(std::string_view failure) const;

 private:
  std::vector<std::string> secrets_;
};
