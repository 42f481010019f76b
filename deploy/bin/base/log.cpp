// SPDX-License-Identifier: Apache-2.0
#include "base/log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/process_guard.h"

namespace {

std::string stamped(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm localTime{};
  localtime_r(&now, &localTime);
  return formatLogLine(localTime, message);
}

constexpr std::string_view kLevelNames[] = {"info", "warning", "error"};
constexpr std::string_view kSeverities[] = {"INFO", "WARNING", "ERROR"};
// The priorities that the journal reads from a line's start: info, warning, err.
constexpr std::string_view kPriorities[] = {"<6>", "<4>", "<3>"};

using Clock = std::chrono::steady_clock;

/// Waits until `fd` has room for a write, or `deadline` passes: false then.
bool roomBefore(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return false;
    pollfd room{fd, POLLOUT, 0};
    const int ready = poll(&room, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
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

std::expected<LogFormat, std::string> parseLogFormat(std::string_view value) {
  if (value.empty() || value == "text") return LogFormat::kText;
  if (value == "json") return LogFormat::kJson;
  if (value == "journal") return LogFormat::kJournal;
  return std::unexpected("API_REGISTRY_LOG_FORMAT is not a log format: " + inQuotes(value, 100) +
                         "; give text, json or journal");
}

std::string formatJsonLine(const std::tm& localTime, int milliseconds, Level level, std::string_view message,
                           std::string_view service, const Secrets& secrets) {
  char stamp[40];
  size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &localTime);
  length += static_cast<size_t>(std::snprintf(stamp + length, sizeof stamp - length, ".%03d", milliseconds));
  char offset[8];
  // "+0100" as RFC 3339 writes it, "+01:00".
  if (std::strftime(offset, sizeof offset, "%z", &localTime) == 5)
    length +=
        static_cast<size_t>(std::snprintf(stamp + length, sizeof stamp - length, "%.3s:%.2s", offset, offset + 3));
  const auto at = static_cast<size_t>(level);
  std::string out = "{\"time\":\"" + std::string(stamp, length) + "\",\"level\":\"" + std::string(kLevelNames[at]) +
                    "\",\"severity\":\"" + std::string(kSeverities[at]) +
                    "\",\"message\":" + secrets.maskedJsonString(message);
  if (!service.empty()) out += ",\"service\":" + secrets.maskedJsonString(service);
  return out + "}\n";
}

Log::Log(const Secrets& secrets) : secrets_(secrets) {}

void Log::useFormat(LogFormat format) {
  format_ = format;
  formOutOfMemoryLine(format == LogFormat::kJson      ? FailureLineForm::kJson
                      : format == LogFormat::kJournal ? FailureLineForm::kJournal
                                                      : FailureLineForm::kText,
                      service_.empty() ? "" : ",\"service\":" + secrets_.maskedJsonString(service_));
}

void Log::nameService(std::string id) {
  service_ = std::move(id);
  useFormat(format_);
}

std::string Log::formatted(std::string_view message, Level level) const {
  switch (format_) {
    case LogFormat::kText:
      break;
    case LogFormat::kJournal: {
      std::string out =
          std::string(kPriorities[static_cast<size_t>(level)]) + secrets_.mask(oneLine(secrets_.mask(message)));
      if (out.back() != '\n') out += '\n';
      return out;
    }
    case LogFormat::kJson: {
      const auto now = std::chrono::system_clock::now();
      const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
      std::tm localTime{};
      localtime_r(&seconds, &localTime);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
      // The values masked, never the line: a secret may also be a piece of
      // its syntax ("severity").
      std::string_view text = message;
      if (text.ends_with('\n')) text.remove_suffix(1);
      return formatJsonLine(localTime, static_cast<int>(ms), level, text, service_, secrets_);
    }
  }
  return stamped(secrets_.mask(oneLine(secrets_.mask(message))));
}

void Log::line(std::string_view message, Level level) const {
  // One write per line, so that lines from concurrent deployment steps that
  // share a terminal or a log file do not interleave.
  // Masked as read and again as written: escaping may make a secret's text.
  // A standard error that nobody reads drops the line; the run goes on.
  write(formatted(message, level));
}

void Log::boundWrites() {
  struct stat info {};
  if (fstat(STDERR_FILENO, &info) != 0) return;
  if (S_ISSOCK(info.st_mode)) {
    way_ = Way::kSend;
    return;
  }
  if (!S_ISFIFO(info.st_mode) && !S_ISCHR(info.st_mode)) return;
  // Not O_NONBLOCK on the shared description: the service's own writes
  // would then fail where they now wait.
  const int own = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own >= 0) {
    fd_ = own;
    way_ = Way::kOwnDescription;
  } else {
    way_ = Way::kWaitForRoom;
  }
}

void Log::write(std::string_view text) const {
  if (way_ == Way::kWrite) {
    (void)writeFully(fd_, text);
    return;
  }
  // While lines are being dropped, each is tried once, without a wait, so
  // that a stop's lines cost it nothing.
  const auto deadline = Clock::now() + (dropped_ > 0 ? std::chrono::milliseconds(0) : kLineBound);
  std::string out = cutLine_ ? "\n" : "";
  if (dropped_ > 0)
    out += formatted(std::to_string(dropped_) + (dropped_ == 1 ? " log line was" : " log lines were") +
                         " dropped: standard error was not being read",
                     Level::kWarning);
  const size_t before = out.size();
  out += text;

  size_t done = 0;
  while (done < out.size()) {
    if (way_ == Way::kWaitForRoom && !roomBefore(fd_, deadline)) break;
    const char* const data = out.data() + done;
    const ssize_t wrote = way_ == Way::kSend ? send(fd_, data, out.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                                             : ::write(fd_, data, out.size() - done);
    if (wrote > 0) {
      done += static_cast<size_t>(wrote);
    } else if (wrote < 0 && errno == EINTR) {
      continue;
    } else if (wrote == 0 || errno != EAGAIN ||  // EWOULDBLOCK is EAGAIN on Linux
               (way_ != Way::kWaitForRoom && !roomBefore(fd_, deadline))) {
      break;
    }
  }
  if (done == out.size()) {
    dropped_ = 0;
    cutLine_ = false;
  } else if (done > 0) {
    // A line cut short is ended before the next one, and counted.
    cutLine_ = true;
    dropped_ = (done < before ? dropped_ : 0) + 1;
  } else {
    ++dropped_;
  }
}

int Log::failRun(std::string_view failure) const {
  error(failure);
  return 1;
}

int Log::failRunTwice(std::string_view failure) const {
  error(failure);
  return failRunAgain(failure);
}

int Log::failRunAgain(std::string_view failure) const {
  if (format_ == LogFormat::kText) error(failure);
  return 1;
}
