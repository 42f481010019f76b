// SPDX-License-Identifier: Apache-2.0
// The loop's rounds with a clock of the test's own: deadlines in their
// order, descriptors as poll finds them, and clients that change the set
// from inside their callbacks.
#include "base/event_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

/// A clock that moves only when the test says so.
struct TestClock {
  EventLoop::TimePoint now{};
  [[nodiscard]] std::function<EventLoop::TimePoint()> source() {
    return [this] { return now; };
  }
};

/// A pipe that closes with the test.
struct Pipe {
  int ends[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(ends), 0); }
  ~Pipe() {
    for (const int fd : ends) close(fd);
  }
  void write(char c) const { ASSERT_EQ(::write(ends[1], &c, 1), 1); }
};

}  // namespace

TEST(EventLoop, DeadlinesComeNearestFirstAndOnlyOnceTheyHaveCome) {
  TestClock clock;
  EventLoop loop(clock.source());
  std::vector<std::string> ran;
  (void)loop.at(clock.now + 3s, [&] { ran.push_back("3s"); });
  (void)loop.at(clock.now + 1s, [&] { ran.push_back("1s"); });
  const auto cancelled = loop.at(clock.now + 2s, [&] { ran.push_back("2s"); });
  (void)loop.at(clock.now + 1s, [&] { ran.push_back("1s again"); });
  loop.cancel(cancelled);
  struct Step {
    std::chrono::milliseconds to;
    std::vector<std::string> ran;
  };
  const Step steps[] = {
      {0ms, {}},
      {999ms, {}},
      {1s, {"1s", "1s again"}},
      {2500ms, {"1s", "1s again"}},
      {10s, {"1s", "1s again", "3s"}},
      {20s, {"1s", "1s again", "3s"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.to.count());
    clock.now = EventLoop::TimePoint{} + step.to;
    // Nothing is watched and the nearest deadline has come or is past: the
    // round's poll does not wait. After the last deadline, one with a bound.
    loop.round(clock.now);
    EXPECT_EQ(ran, step.ran);
  }
}

TEST(EventLoop, ADeadlineAddedOrCancelledByACallbackIsHonouredInTheSameRound) {
  TestClock clock;
  EventLoop loop(clock.source());
  std::vector<std::string> ran;
  EventLoop::DeadlineId later = 0;
  (void)loop.at(clock.now, [&] {
    ran.push_back("first");
    (void)loop.at(clock.now, [&] { ran.push_back("added, due"); });
    (void)loop.at(clock.now + 1s, [&] { ran.push_back("added, not due"); });
    loop.cancel(later);
  });
  later = loop.at(clock.now, [&] { ran.push_back("cancelled"); });
  loop.round(clock.now);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "added, due"}));
}

TEST(EventLoop, AReadyDescriptorRunsItsCallbackAndOneDroppedMeanwhileDoesNot) {
  TestClock clock;
  EventLoop loop(clock.source());
  Pipe a;
  Pipe b;
  std::vector<std::string> ran;
  loop.watch(a.ends[0], POLLIN, [&](short revents) {
    ran.push_back((revents & POLLIN) != 0 ? "a readable" : "a other");
    loop.unwatch(b.ends[0]);
  });
  loop.watch(b.ends[0], POLLIN, [&](short) { ran.push_back("b"); });
  // Nothing ready, a bound that has come: a look.
  loop.round(clock.now);
  EXPECT_TRUE(ran.empty());
  a.write('x');
  b.write('x');
  loop.round();
  EXPECT_EQ(ran, std::vector<std::string>{"a readable"});
  EXPECT_FALSE(loop.watches(b.ends[0]));
  EXPECT_EQ(loop.rounds(), 2U);
}

TEST(EventLoop, WatchingADescriptorAgainReplacesWhatItWaitedFor) {
  TestClock clock;
  EventLoop loop(clock.source());
  Pipe pipe;
  std::vector<std::string> ran;
  loop.watch(pipe.ends[1], POLLOUT, [&](short) { ran.push_back("first"); });
  loop.watch(pipe.ends[1], POLLOUT,
             [&](short revents) { ran.push_back((revents & POLLOUT) != 0 ? "writable" : "other"); });
  loop.round();
  EXPECT_EQ(ran, std::vector<std::string>{"writable"});
}

TEST(EventLoop, TheRealClockWaitsForTheDeadlineAndNoLonger) {
  EventLoop loop;
  bool came = false;
  const auto start = EventLoop::Clock::now();
  (void)loop.at(start + 20ms, [&] { came = true; });
  while (!came) loop.round();
  // Not before it; the upper bound is generous, for a loaded machine.
  EXPECT_GE(EventLoop::Clock::now() - start, 20ms);
  EXPECT_LT(EventLoop::Clock::now() - start, 5s);
  EXPECT_LE(loop.rounds(), 3U);
}
