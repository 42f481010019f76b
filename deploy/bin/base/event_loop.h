// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <utility>
#include <vector>

/// One readiness set with one deadline heap: the descriptors that the run
/// waits for, each with what to do when it is ready, and the deadlines,
/// each with what to do when it comes. A round is one poll until the first
/// of them; nothing wakes the run but a descriptor or a deadline. Clients
/// (the signal descriptor, libcurl's sockets and timer, the watch's next
/// look) add and drop theirs from inside their callbacks as they go.
class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  /// What a deadline is known by, to cancel it; 0 is none.
  using DeadlineId = uint64_t;

  /// How a round waits: poll(2)'s form, the time-out in milliseconds.
  using Wait = std::function<int(pollfd*, nfds_t, int)>;
  /// `now`: the clock that the deadlines are read against; `wait`: poll(2),
  /// or a test's, which moves its clock instead of sleeping.
  explicit EventLoop(std::function<TimePoint()> now = Clock::now, Wait wait = ::poll)
      : now_(std::move(now)), wait_(std::move(wait)) {}
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  /// Watches `fd` for `events` (POLLIN, POLLOUT); `ready` gets what poll
  /// found. Watching a descriptor again replaces what it had.
  void watch(int fd, short events, std::function<void(short)> ready);
  void unwatch(int fd);
  [[nodiscard]] bool watches(int fd) const { return watched_.contains(fd); }

  /// `due` runs once `at` has come, unless cancelled first.
  [[nodiscard]] DeadlineId at(TimePoint at, std::function<void()> due);
  void cancel(DeadlineId id) { deadlines_.erase(id); }

  /// One round: one poll until a descriptor is ready, the nearest deadline
  /// comes, or `until` (none: however long it takes); then the callbacks of
  /// the descriptors found ready, and of every deadline that has come, in
  /// their order. A callback may watch, unwatch, add and cancel; one for a
  /// descriptor unwatched meanwhile does not run.
  void round(std::optional<TimePoint> until = std::nullopt);

  [[nodiscard]] TimePoint now() const { return now_(); }
  /// The rounds so far: each one poll.
  [[nodiscard]] uint64_t rounds() const { return rounds_; }

 private:
  struct Watched {
    short events;
    std::function<void(short)> ready;
  };
  /// Runs the deadlines that have come, nearest first.
  void runDue();

  std::function<TimePoint()> now_;
  Wait wait_;
  std::map<int, Watched> watched_;
  std::map<DeadlineId, std::function<void()>> deadlines_;
  using Entry = std::pair<TimePoint, DeadlineId>;
  /// Nearest first; an entry whose deadline was cancelled is dropped when it comes up.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
  DeadlineId lastId_ = 0;
  uint64_t rounds_ = 0;
};
