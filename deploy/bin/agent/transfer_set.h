// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <curl/curl.h>

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/event_loop.h"

class Transfer;

/// A libcurl multi handle that several transfers share, so that their
/// requests run side by side in one wait (a look held by the agent, and the
/// heartbeat's passes meanwhile) and share kept connections: over HTTP/2,
/// streams of one. Its sockets and its timer are clients of an event loop,
/// the run's (or one of its own), so that the transfers wait in the same
/// poll as the signal descriptor and every other client of it. A
/// transfer's end found while another one waits is kept here for its owner.
class TransferSet {
 public:
  /// What a transfer kept in the set serves, from one request to the next.
  enum class Use { kLook, kPass, kRegistration, kStop };

  /// A set whose sockets join `loop` (which must outlive it); none: a loop
  /// of its own.
  [[nodiscard]] static std::expected<std::unique_ptr<TransferSet>, std::string> open(EventLoop* loop = nullptr);
  TransferSet(const TransferSet&) = delete;
  TransferSet& operator=(const TransferSet&) = delete;
  /// Made and destroyed beside the transfers that it keeps (in their
  /// unit), which go last.
  ~TransferSet();

  [[nodiscard]] CURLM* multi() const { return multi_.get(); }
  [[nodiscard]] EventLoop& loop() const { return *loop_; }
  /// Takes the ends that libcurl has queued, then the one of `easy`, if it has ended.
  [[nodiscard]] std::optional<CURLcode> takeEnd(CURL* easy);
  /// The first failure of libcurl's multi interface since the last call,
  /// which ends every transfer under way.
  [[nodiscard]] std::optional<CURLMcode> takeFailure() { return std::exchange(failure_, std::nullopt); }
  /// The transfer kept for `use` (empty until a request opens it). The set
  /// owns it, since the connections that it made point at its TLS state and
  /// live on in the set after its request: the stop's requests ride the
  /// connection that the watch's look made.
  [[nodiscard]] std::unique_ptr<Transfer>& kept(Use use) { return kept_[static_cast<size_t>(use)]; }

 private:
  TransferSet();
  static int onSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* socketData);
  static int onTimer(CURLM* multi, long timeoutMs, void* self);
  /// Drives libcurl for `socket` (CURL_SOCKET_TIMEOUT: its timer) with
  /// what poll found.
  void act(curl_socket_t socket, short revents);

  std::unique_ptr<EventLoop> ownLoop_;
  EventLoop* loop_ = nullptr;
  EventLoop::DeadlineId timer_ = 0;
  std::vector<curl_socket_t> sockets_;  ///< watched in the loop for libcurl
  std::optional<CURLMcode> failure_;
  std::vector<std::pair<CURL*, CURLcode>> ended_;
  // Before the multi handle, so that they go after it: closing its
  // connections still runs their TLS callbacks.
  std::array<std::unique_ptr<Transfer>, 4> kept_;
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi_{nullptr, curl_multi_cleanup};
};
