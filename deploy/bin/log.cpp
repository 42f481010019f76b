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
  (void)::write(STDERR_FILENO, line, n);
  std::_Exit(1);
}

/// The length of the well-formed UTF-8 sequence of two or more bytes at the
/// start of `text`, or 0.
size_t utf8Length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                        : lead >= 0xe0 && lead <= 0xef ? 3
                        : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                       : 0;
  if (length == 0 || text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) return 0;
  return length;
}

char32_t codePoint(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  char32_t point = lead & (sequence.size() == 2 ? 0x1fu : sequence.size() == 3 ? 0x0fu : 0x07u);
  for (size_t i = 1; i < sequence.size(); ++i) point = point << 6 | (static_cast<unsigned char>(sequence[i]) & 0x3fu);
  return point;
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

std::string oneLine(std::string_view text) {
  const bool endsLine = !text.empty() && text.back() == '\n';
  if (endsLine) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() + 1);
  char escape[8];
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (const size_t length = utf8Length(text.substr(i)); length > 1) {
      const char32_t point = codePoint(text.substr(i, length));
      if ((point >= 0x80 && point <= 0x9f) || point == 0x2028 || point == 0x2029) {
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(point));
        out += escape;
      } else {
        out.append(text, i, length);
      }
      i += length - 1;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f)) {  // C0, DEL, and C1 as single bytes
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (endsLine) out += '\n';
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
  writeAll(stamped(oneLine(secrets_.mask(message))));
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
