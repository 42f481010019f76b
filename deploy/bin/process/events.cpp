// SPDX-License-Identifier: Apache-2.0
#include "process/events.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <vector>

#include "process/kernel_signals.h"

namespace {

/// The next signal of `set` that waits, within `timeout` (nullptr: however
/// long it takes), or -1 with errno; by the system call, which takes glibc's
/// reserved signals too.
int takeSignal(const KernelSignals& set, siginfo_t& info, const timespec* timeout) {
  return static_cast<int>(syscall(SYS_rt_sigtimedwait, &set, &info, timeout, sizeof set));
}

/// Ends the process by `signal` as its default would: a fault of the tool's
/// own, which no service should outlive unnoticed either.
[[noreturn]] void endByFault(int signal) {
  (void)std::signal(signal, SIG_DFL);
  KernelSignals one;
  one.add(signal);
  (void)syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &one, nullptr, sizeof one);
  (void)raise(signal);
  std::_Exit(128 + signal);
}

/// The descriptors open now: /proc's list, else those that answer below 1024.
std::vector<int> openDescriptors() {
  std::vector<int> open;
  if (DIR* directory = opendir("/proc/self/fd")) {
    const int own = dirfd(directory);
    while (const dirent* entry = readdir(directory)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (*entry->d_name != '\0' && *end == '\0' && fd != own) open.push_back(static_cast<int>(fd));
    }
    closedir(directory);
  } else {
    for (int fd = 0; fd < 1024; ++fd)
      if (fcntl(fd, F_GETFD) >= 0) open.push_back(fd);
  }
  std::ranges::sort(open);
  return open;
}

}  // namespace

Descriptors takeOverProcess() {
  (void)std::signal(SIGCHLD, SIG_DFL);
  Descriptors inherited = openDescriptors();
  const KernelSignals all = KernelSignals::all();
  (void)syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, nullptr, sizeof all);
  return inherited;
}

void dropEarlySignals(const StopSignals& stops) {
  KernelSignals early = KernelSignals::all();
  for (const int signal : stops) early.remove(signal);
  siginfo_t info{};
  const timespec now{};
  while (takeSignal(early, info, &now) > 0) {
  }
}

std::optional<int> pendingStop(const StopSignals& stops) {
  KernelSignals pending;
  if (syscall(SYS_rt_sigpending, &pending, sizeof pending) != 0) return std::nullopt;
  for (const int signal : stops)
    if (pending.has(signal)) return signal;
  return std::nullopt;
}

std::optional<int> takeStop(const StopSignals& stops) {
  const auto signal = pendingStop(stops);
  if (!signal) return std::nullopt;
  KernelSignals one;
  one.add(*signal);
  siginfo_t info{};
  const timespec now{};
  while (takeSignal(one, info, &now) < 0 && errno == EINTR) {
  }
  return signal;
}

Event nextEvent(pid_t child, std::optional<std::chrono::steady_clock::time_point> until, const StopSignals& stops,
                OtherChild* other) {
  const KernelSignals all = KernelSignals::all();
  // glibc unblocks its two reserved signals at its first thread (the
  // lookups'): blocked again, they wait here like every other signal.
  (void)syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, nullptr, sizeof all);
  for (;;) {
    siginfo_t info{};
    int signal = 0;
    if (until) {
      // Once `until` has passed, what has come is still taken: a look.
      const auto left =
          std::max(*until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      signal = takeSignal(all, info, &timeout);
    } else {
      signal = takeSignal(all, info, nullptr);
    }
    if (signal < 0) {
      if (errno == EAGAIN) return {.kind = Event::Kind::kTimeout};
      // EINTR, as a stop and a continue of the supervisor gives: the wait
      // goes on. No other failure can come of a whole set and a valid
      // time-out.
      continue;
    }
    // Raised for the supervisor itself (the kernel's code, or its own pid:
    // a write past the file size limit), before anything else.
    if (isOwnLimit(signal) && (info.si_code > 0 || info.si_pid == getpid()))
      return {.kind = Event::Kind::kOwnLimit, .signal = signal};
    if (stops.contains(signal)) return {.kind = Event::Kind::kStop, .signal = signal};
    if (signal == SIGCHLD) {
      // Every process that has ended, the service's orphans included.
      std::optional<int> childStatus;
      for (;;) {
        int status = 0;
        const pid_t ended = waitpid(-1, &status, WNOHANG);
        if (ended <= 0) break;
        if (ended == child) childStatus = status;
        if (other != nullptr && other->pid > 0 && ended == other->pid) other->waitStatus = status;
      }
      if (childStatus) return {.kind = Event::Kind::kChildEnded, .waitStatus = *childStatus};
      continue;
    }
    // A fault signal that the kernel raised, or the tool itself: its own.
    // Sent by another process, it is the service's, as any other.
    if (isFault(signal) && (info.si_code > 0 || info.si_pid == getpid())) endByFault(signal);
    if (!keptFromChild(signal)) (void)kill(child, signal);
    if (stops.unlisted && stops.firstUnlisted(signal)) stops.unlisted(signal);
  }
}

void endByOwnSignal(int signal) { endByFault(signal); }

int signalDescriptor(int fd) {
  const KernelSignals all = KernelSignals::all();
  return static_cast<int>(syscall(SYS_signalfd4, fd, &all, sizeof all, SFD_CLOEXEC | SFD_NONBLOCK));
}

int signalDescriptor(int fd, const StopSignals& only) {
  KernelSignals watched;
  for (const int signal : only) watched.add(signal);
  return static_cast<int>(syscall(SYS_signalfd4, fd, &watched, sizeof watched, SFD_CLOEXEC | SFD_NONBLOCK));
}
