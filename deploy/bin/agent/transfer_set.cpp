// SPDX-License-Identifier: Apache-2.0
// libcurl's multi interface by its sockets and its timer: libcurl says
// which sockets it waits for and when it must be called, and the loop
// calls it back for those alone, so that nothing polls on a timer.
#include "agent/transfer_set.h"

#include <algorithm>

std::expected<std::unique_ptr<TransferSet>, std::string> TransferSet::open(EventLoop* loop) {
  std::unique_ptr<TransferSet> set(new TransferSet());
  if (loop == nullptr) {
    set->ownLoop_ = std::make_unique<EventLoop>();
    loop = set->ownLoop_.get();
  }
  set->loop_ = loop;
  set->multi_.reset(curl_multi_init());
  if (!set->multi_) return std::unexpected("out of memory");
  CURLM* multi = set->multi_.get();
  if (curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, onSocket) != CURLM_OK ||
      curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, set.get()) != CURLM_OK ||
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, onTimer) != CURLM_OK ||
      curl_multi_setopt(multi, CURLMOPT_TIMERDATA, set.get()) != CURLM_OK)
    return std::unexpected("libcurl takes no socket or timer callback");
  // One connection kept, whatever ran side by side: over HTTP/1.1 a second
  // one, made while the first was busy, closes once its request is done,
  // rather than count against the agent's per-client limit for ever.
  if (curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L) != CURLM_OK)
    return std::unexpected("cannot limit the kept connections");
  return set;
}

int TransferSet::onSocket(CURL*, curl_socket_t socket, int what, void* self, void*) {
  auto& set = *static_cast<TransferSet*>(self);
  if (what == CURL_POLL_REMOVE) {
    set.loop_->unwatch(socket);
    std::erase(set.sockets_, socket);
    return 0;
  }
  const short events =
      static_cast<short>(((what & CURL_POLL_IN) != 0 ? POLLIN : 0) | ((what & CURL_POLL_OUT) != 0 ? POLLOUT : 0));
  set.loop_->watch(socket, events, [&set, socket](short revents) { set.act(socket, revents); });
  if (std::ranges::find(set.sockets_, socket) == set.sockets_.end()) set.sockets_.push_back(socket);
  return 0;
}

int TransferSet::onTimer(CURLM*, long timeoutMs, void* self) {
  auto& set = *static_cast<TransferSet*>(self);
  set.loop_->cancel(set.timer_);
  set.timer_ = 0;
  // libcurl may not be called from inside its own callback: a time-out of
  // 0 is a deadline that has come, taken by the loop's round.
  if (timeoutMs >= 0)
    set.timer_ = set.loop_->at(set.loop_->now() + std::chrono::milliseconds(timeoutMs), [&set] {
      set.timer_ = 0;
      set.act(CURL_SOCKET_TIMEOUT, 0);
    });
  return 0;
}

void TransferSet::act(curl_socket_t socket, short revents) {
  const int mask = ((revents & POLLIN) != 0 ? CURL_CSELECT_IN : 0) | ((revents & POLLOUT) != 0 ? CURL_CSELECT_OUT : 0) |
                   ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? CURL_CSELECT_ERR : 0);
  int running = 0;
  const CURLMcode acted = curl_multi_socket_action(multi_.get(), socket, mask, &running);
  if (acted != CURLM_OK && !failure_) failure_ = acted;
}

std::optional<CURLcode> TransferSet::takeEnd(CURL* easy) {
  int queued = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi_.get(), &queued))
    if (message->msg == CURLMSG_DONE) ended_.emplace_back(message->easy_handle, message->data.result);
  const auto found = std::ranges::find(ended_, easy, &std::pair<CURL*, CURLcode>::first);
  if (found == ended_.end()) return std::nullopt;
  const CURLcode result = found->second;
  ended_.erase(found);
  return result;
}
