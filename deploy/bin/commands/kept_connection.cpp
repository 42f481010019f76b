// SPDX-License-Identifier: Apache-2.0
#include "commands/kept_connection.h"

#include <poll.h>

#include <utility>

bool KeptConnection::watchIdle(EventLoop& loop, std::function<void()> closed) {
  if (idleSocket_ < 0) return false;
  watched_ = true;
  loop.watch(idleSocket_, POLLIN | POLLRDHUP, [this, &loop, closed = std::move(closed)](short) {
    unwatchIdle(loop);
    idleSocket_ = -1;
    closed();
  });
  return true;
}

void KeptConnection::unwatchIdle(EventLoop& loop) {
  if (watched_ && idleSocket_ >= 0) loop.unwatch(idleSocket_);
  watched_ = false;
}
