// SPDX-License-Identifier: Apache-2.0
#include "process/signal_client.h"

#include <poll.h>

SignalClient::SignalClient(EventLoop& loop, int fd, pid_t child, const StopSignals& stops,
                           std::function<void(const Event&)> onEvent)
    : loop_(loop), fd_(fd), child_(child), stops_(stops), onEvent_(std::move(onEvent)) {
  if (fd_ < 0) return;
  loop_.watch(fd_, POLLIN, [this](short) { takeNow(); });
  watching_ = true;
}

void SignalClient::takeNow() {
  // One event at a time: a stop leaves what came after it waiting, and the
  // descriptor readable for the next round.
  const Event event = nextEvent(child_, std::chrono::steady_clock::now(), stops_);
  if (event.kind != Event::Kind::kTimeout) onEvent_(event);
}

void SignalClient::waitUntil(EventLoop::TimePoint until, const std::function<bool()>& done) {
  if (fd_ < 0) {
    const Event event = nextEvent(child_, until, stops_);
    if (event.kind != Event::Kind::kTimeout) onEvent_(event);
    return;
  }
  // A signal, or a socket of another client, may end a round early.
  do loop_.round(until);
  while (!done() && loop_.now() < until);
}

void SignalClient::leave() {
  if (watching_) loop_.unwatch(fd_);
  watching_ = false;
}
