// SPDX-License-Identifier: Apache-2.0
#include "log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

Log::Log(const Secrets& secrets) : secrets_(secrets) {}

void Log::line(std::string_view message) const {
  // One write per line, so that lines from concurrent deployment steps that
  // share a terminal or a log file do not interleave.
  // Masked as read and again as written: escaping may make a secret's text.
  // A standard error that nobody reads drops the line; the run goes on.
  write(stamped(secrets_.mask(oneLine(secrets_.mask(message)))));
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
    out += stamped(std::to_string(dropped_) + (dropped_ == 1 ? " log line was" : " log lines were") +
                   " dropped: standard error was not being read");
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
    } else if (wrote == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ||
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

void Log::fatal(std::string_view failure) const {
  line(failure);
  endProcess(1);
}

void Log::fatalTwice(std::string_view failure) const {
  line(failure);
  fatal(failure);
}
