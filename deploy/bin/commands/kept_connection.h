// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "agent/transfer.h"
#include "base/event_loop.h"

/// What the watch knows of the connection that its set keeps between
/// requests: the protocol of the first answer, which decides whether a
/// look is held beside the passes, and the idle socket, whose close says
/// that the agent stopped or restarted.
class KeptConnection {
 public:
  /// After each request: the protocol of the first answer, and the
  /// connection that the transfer left kept for the next one.
  void note(const std::unique_ptr<Transfer>& transfer) {
    if (!overHttp1_ && transfer) overHttp1_ = transfer->overHttp1();
    idleSocket_ = transfer ? transfer->keptSocket() : -1;
  }
  /// Whether an answer has come, and so the protocol is known.
  [[nodiscard]] bool known() const { return overHttp1_.has_value(); }
  /// Whether the answers come over HTTP/1.x, one request at a time a
  /// connection.
  [[nodiscard]] bool overHttp1() const { return overHttp1_.value_or(false); }

  /// Watches the idle connection in `loop` until unwatchIdle: an idle
  /// HTTP/1.1 connection gets nothing until the next request but its
  /// close, on which `closed` runs (once; the socket is then forgotten).
  /// False where none is kept.
  bool watchIdle(EventLoop& loop, std::function<void()> closed);
  /// Before the next request, which libcurl's own watch of the socket takes.
  void unwatchIdle(EventLoop& loop);

 private:
  std::optional<bool> overHttp1_;  ///< of the first answer; none: none came yet
  int idleSocket_ = -1;            ///< of the connection kept between requests; -1: none
  bool watched_ = false;
};
