// SPDX-License-Identifier: Apache-2.0
#include "process/signal_wake.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

SignalWake::SignalWake() : fd_(signalDescriptor(-1, StopSignals{})) {}

SignalWake::~SignalWake() {
  if (fd_ >= 0) close(fd_);
}

void SignalWake::watchStops(const StopSignals& stops) {
  if (fd_ >= 0) (void)signalDescriptor(fd_, stops);
}

void SignalWake::watchAll() {
  if (fd_ >= 0) (void)signalDescriptor(fd_);
}

bool readableBefore(int fd, std::optional<std::chrono::steady_clock::time_point> until) {
  for (;;) {
    int timeout = -1;
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        timeout = 0;
      else
        timeout = static_cast<int>(std::min<long long>(left.count(), std::numeric_limits<int>::max()));
    }
    pollfd watched{fd, POLLIN, 0};
    const int ready = poll(&watched, fd >= 0 ? 1 : 0, timeout);
    if (ready > 0) return true;
    if (ready == 0) {
      if (!until || std::chrono::steady_clock::now() >= *until) return false;
      continue;  // woken early: poll rounds its time-out to the clock's ticks
    }
    if (errno != EINTR) return false;
  }
}
