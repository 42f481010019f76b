// SPDX-License-Identifier: Apache-2.0
#include "commands/kept_connection.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <utility>

// Turns the close of the idle socket that note() stored into one call of `closed`, with dropped_
// left set for restarted() to read.
bool KeptConnection::watchIdle(EventLoop& loop, std::function<void(EventLoop::TimePoint)> closed) {
  if (idleSocket_ < 0) return false;
  watched_ = true;
  loop.watch(idleSocket_, POLLIN | POLLRDHUP, [this, &loop, closed = std::move(closed)](short) {
    // Before the socket is forgotten: unwatchIdle skips a negative one and would leave it in the
    // loop.
    unwatchIdle(loop);
    idleSocket_ = -1;
    dropped_ = true;
    // A close 0.3 s after the last one puts the look 0.7 s ahead.
    const EventLoop::TimePoint lookAt = std::max(loop.now(), droppedAt_ + std::chrono::seconds(1));
    droppedAt_ = loop.now();
    closed(lookAt);
  });
  return true;
}

void KeptConnection::unwatchIdle(EventLoop& loop) {
  if (watched_ && idleSocket_ >= 0) loop.unwatch(idleSocket_);
  watched_ = false;
}
