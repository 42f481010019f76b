// SPDX-License-Identifier: Apache-2.0
#include "base/event_loop.h"

#include <algorithm>
#include <cerrno>
#include <limits>

void EventLoop::watch(int fd, short events, std::function<void(short)> ready) {
  watched_[fd] = Watched{events, std::move(ready)};
}

void EventLoop::unwatch(int fd) { watched_.erase(fd); }

EventLoop::DeadlineId EventLoop::at(TimePoint at, std::function<void()> due) {
  const DeadlineId id = ++lastId_;
  deadlines_.emplace(id, std::move(due));
  heap_.emplace(at, id);
  return id;
}

void EventLoop::runDue() {
  while (!heap_.empty()) {
    const auto [at, id] = heap_.top();
    const auto found = deadlines_.find(id);
    if (found == deadlines_.end()) {
      heap_.pop();
      continue;
    }
    if (at > now()) return;
    heap_.pop();
    const std::function<void()> due = std::move(found->second);
    deadlines_.erase(found);
    due();
  }
}

void EventLoop::round(std::optional<TimePoint> until) {
  ++rounds_;
  // The nearest live deadline, past the cancelled ones.
  while (!heap_.empty() && !deadlines_.contains(heap_.top().second)) heap_.pop();
  std::optional<TimePoint> wake = until;
  if (!heap_.empty()) wake = wake ? std::min(*wake, heap_.top().first) : heap_.top().first;
  int timeout = -1;
  if (wake) {
    // Rounded up, so that a deadline has come when poll returns for it.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - now()).count();
    timeout = static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
  }
  std::vector<pollfd> fds;
  fds.reserve(watched_.size());
  for (const auto& [fd, watched] : watched_) fds.push_back({fd, watched.events, 0});
  const int ready = wait_(fds.data(), fds.size(), timeout);
  if (ready > 0) {
    for (const pollfd& polled : fds) {
      if (polled.revents == 0) continue;
      // Looked up again: an earlier callback may have dropped or replaced it.
      const auto found = watched_.find(polled.fd);
      if (found == watched_.end()) continue;
      const std::function<void(short)> callback = found->second.ready;
      callback(polled.revents);
    }
  }
  // EINTR, as a stop and a continue of the process gives: the round ends,
  // and its caller's next one waits on.
  runDue();
}
