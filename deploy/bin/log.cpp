// SPDX-License-Identifier: Apache-2.0
#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

void writeAll(std::string_view text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report to: the line is dropped
    written += static_cast<size_t>(n);
  }
}

std::string stamped(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm localTime{};
  localtime_r(&now, &localTime);
  return formatLogLine(localTime, message);
}

// Called when an allocation fails, instead of throwing: the run cannot go
// on, but it still ends with a log line and status 1. The line is made in a
// stack buffer, since nothing more can be allocated.
void outOfMemory() {
  char line[64];
  const std::time_t now = std::time(nullptr);
  std::tm localTime{};
  localtime_r(&now, &localTime);
  const size_t n = std::strftime(line, sizeof line, "%Y/%m/%d %H:%M:%S out of memory\n", &localTime);
  // Nothing more can be done if even this line cannot be written.
  if (::write(STDERR_FILENO, line, n) < 0) std::_Exit(1);
  std::_Exit(1);
}

}  // namespace

std::string formatLogLine(const std::tm& localTime, std::string_view message) {
  char stamp[32];
  const size_t stampLength = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &localTime);
  std::string out(stamp, stampLength);
  out += message;
  if (message.empty() || message.back() != '\n') out += '\n';
  return out;
}

void guardProcess() {
  // A reader of standard error that has gone away must not decide the exit
  // status: its lines are dropped and the run ends as it would have.
  (void)std::signal(SIGPIPE, SIG_IGN);
  std::set_new_handler(outOfMemory);
}

Log::Log(const Secrets& secrets) : secrets_(secrets) {}

void Log::line(std::string_view message) const {
  // One write per line, so that lines from concurrent deployment steps that
  // share a terminal or a log file do not interleave.
  // Masked as read and again as written: escaping may make a secret's text.
  writeAll(stamped(secrets_.mask(oneLine(secrets_.mask(message)))));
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
