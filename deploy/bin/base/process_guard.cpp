// SPDX-License-Identifier: Apache-2.0
#include "base/process_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

#include "base/read_file.h"

namespace {

/// Standard output was closed when the tool started: /dev/null holds its
/// place, and nothing written there arrives.
bool outputClosed = false;

FailureLineForm lineForm = FailureLineForm::kText;
std::string lineTail;  ///< of the JSON form: the members after the message

// Called when an allocation fails, instead of throwing: the run cannot go
// on, but it still ends with a log line, in the log's format, and status 1.
// The line is made in stack buffers, since nothing more can be allocated.
void outOfMemory() {
  char line[512];
  size_t n = 0;
  timespec now{};
  (void)clock_gettime(CLOCK_REALTIME, &now);
  std::tm localTime{};
  localtime_r(&now.tv_sec, &localTime);
  if (lineForm == FailureLineForm::kText) {
    n = std::strftime(line, sizeof line, "%Y/%m/%d %H:%M:%S out of memory\n", &localTime);
  } else if (lineForm == FailureLineForm::kJournal) {
    constexpr char kLine[] = "<3>out of memory\n";
    n = sizeof kLine - 1;
    std::memcpy(line, kLine, n);
  } else {
    char stamp[32];
    char zone[8] = "+0000";
    (void)std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &localTime);
    (void)std::strftime(zone, sizeof zone, "%z", &localTime);
    const int made = std::snprintf(line, sizeof line,
                                   "{\"time\":\"%s.%03d%.3s:%.2s\",\"level\":\"error\",\"severity\":\"ERROR\","
                                   "\"message\":\"out of memory\"%s}\n",
                                   stamp, static_cast<int>(now.tv_nsec / 1'000'000), zone, zone + 3, lineTail.c_str());
    // A tail too long for the line is left out; the line stays whole.
    n = made > 0 && static_cast<size_t>(made) < sizeof line
            ? static_cast<size_t>(made)
            : static_cast<size_t>(
                  std::snprintf(line, sizeof line,
                                "{\"time\":\"%s.%03d%.3s:%.2s\",\"level\":\"error\",\"severity\":\"ERROR\","
                                "\"message\":\"out of memory\"}\n",
                                stamp, static_cast<int>(now.tv_nsec / 1'000'000), zone, zone + 3));
  }
  // Nothing more can be done if even this line cannot be written.
  if (::write(STDERR_FILENO, line, n) < 0) std::_Exit(1);
  std::_Exit(1);
}

}  // namespace

void guardProcess() {
  // Descriptors 0 to 2 open, as a program started with one of them closed
  // expects: otherwise the first file that the tool opens would take its
  // number, and a log line would land in it, or a service would get it as
  // its standard output. A root without /dev/null leaves them as they were.
  // What is asked for on a standard output that was closed still fails.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) outputClosed = true;
    (void)::open("/dev/null", O_RDWR);
  }
  // A reader of standard error that has gone away must not decide the exit
  // status: its lines are dropped and the run ends as it would have.
  (void)std::signal(SIGPIPE, SIG_IGN);
  std::set_new_handler(outOfMemory);
  // The C library reads the local time zone from /etc/localtime at the first
  // log line, without a bound: a FIFO there would hold the run for good.
  // One that is not a regular file gives UTC, as a missing one does. The
  // zone is read once here, and TZ is then as it was, for the service too.
  struct stat zone {};
  if (std::getenv("TZ") == nullptr && stat("/etc/localtime", &zone) == 0 && !S_ISREG(zone.st_mode)) {
    (void)setenv("TZ", "UTC0", 1);
    tzset();
    (void)unsetenv("TZ");
  }
}

void formOutOfMemoryLine(FailureLineForm form, std::string jsonTail) {
  lineForm = form;
  lineTail = std::move(jsonTail);
}

void returnFreePages() {
#ifdef __GLIBC__
  (void)malloc_trim(0);
#endif
}

void endProcess(int status) {
  // Every line has been written with write(2); the system reclaims the rest
  // at once. The libraries' exit-time clean-up (OpenSSL's alone is about 7%
  // of a registration's instructions) would only release what dies anyway.
  std::_Exit(status);
}

int writeFully(int fd, std::string_view text) {
  for (size_t written = 0; written < text.size();) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    written += static_cast<size_t>(n);
  }
  return 0;
}

std::expected<void, std::string> writeOutput(std::string_view text) {
  if (outputClosed) return std::unexpected("write standard output: " + systemReason(EBADF));
  if (const int error = writeFully(STDOUT_FILENO, text); error != 0)
    return std::unexpected("write standard output: " + systemReason(error));
  return {};
}
