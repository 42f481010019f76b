// SPDX-License-Identifier: Apache-2.0
#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "process.h"

namespace {

std::string stamped(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm localTime{};
  localtime_r(&now, &localTime);
  return formatLogLine(localTime, message);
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

Log::Log(const Secrets& secrets) : secrets_(secrets) {}

void Log::line(std::string_view message) const {
  // One write per line, so that lines from concurrent deployment steps that
  // share a terminal or a log file do not interleave.
  // Masked as read and again as written: escaping may make a secret's text.
  // A standard error that nobody reads drops the line; the run goes on.
  (void)writeFully(STDERR_FILENO, stamped(secrets_.mask(oneLine(secrets_.mask(message)))));
}

void Log::fatal(std::string_view failure) const {
  line(failure);
  endProcess(1);
}

void Log::fatalTwice(std::string_view failure) const {
  line(failure);
  fatal(failure);
}
