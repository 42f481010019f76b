// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "agent/transfer.h"
#include "base/event_loop.h"

/// What the watch knows of the connection that its set keeps between
/// requests: the protocol of the first answer, which decides whether a
/// look is held beside the passes, and the idle socket, whose close says
/// that the agent stopped or restarted; and so whether a registration that
/// the next look finds gone was lost to a restart.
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
  /// close, on which `closed` runs (once; the socket is then forgotten)
  /// with when to look: at once, but at most once a second, whatever the
  /// agent does with its connections. False where none is kept.
  bool watchIdle(EventLoop& loop, std::function<void(EventLoop::TimePoint)> closed);
  /// Before the next request, which libcurl's own watch of the socket takes.
  void unwatchIdle(EventLoop& loop);

  /// A pass found the check unknown; `newConnection`: it came on a
  /// connection made for it, once an answer had come on the kept one.
  void lostByPass(bool newConnection) { lostOnNewConnection_ = newConnection; }
  /// Whether the look that follows, answered on `newConnection` (a look
  /// `held`, or `confirming` a pass's loss), finds a registration that the
  /// agent lost to a restart: the kept connection was dropped or made again.
  [[nodiscard]] bool restarted(bool held, bool confirming, bool newConnection) {
    const bool dropped = std::exchange(dropped_, false);
    return ((held || dropped) && newConnection) || (confirming && lostOnNewConnection_);
  }

 private:
  std::optional<bool> overHttp1_;  ///< of the first answer; none: none came yet
  int idleSocket_ = -1;            ///< of the connection kept between requests; -1: none
  bool watched_ = false;
  bool dropped_ = false;  ///< the agent closed the idle connection: the next look says why
  EventLoop::TimePoint droppedAt_{};
  bool lostOnNewConnection_ = false;
};
