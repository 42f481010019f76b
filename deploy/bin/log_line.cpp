// SPDX-License-Identifier: Apache-2.0
#include "log_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

std::string formatLogLine(const std::tm& localTime, std::string_view message) {
  char stamp[32];
  const size_t stampLength = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &localTime);
  std::string out(stamp, stampLength);
  out += message;
  if (message.empty() || message.back() != '\n') out += '\n';
  return out;
}

std::string maskSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3))
      out.replace(at, secret.size(), "***");
  }
  return out;
}

void Log::line(std::string_view message) const {
  const std::time_t now = std::time(nullptr);
  std::tm localTime{};
  localtime_r(&now, &localTime);
  const std::string text = formatLogLine(localTime, maskSecrets(message, secrets_));
  // One write per line, so that lines from concurrent deployment steps that
  // share a terminal or a log file do not interleave.
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report to
    written += static_cast<size_t>(n);
  }
}

void Log::fatal(std::string_view failure) const {
  line(failure);
  endProcess(1);
}

void endProcess(int status) {
  // Every line has been written with write(2); the system reclaims the rest
  // at once. The libraries' exit-time clean-up (OpenSSL's alone is about 7%
  // of a registration's instructions) would only release what dies anyway.
  std::_Exit(status);
}
