// SPDX-License-Identifier: Apache-2.0
#include "process/supervision.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "base/one_line.h"
#include "base/read_file.h"
#include "process/exec_check.h"
#include "process/service_environment.h"

extern char** environ;

namespace {

/// The signals of faults: when the tool's own, they end it as they would.
bool isFault(int signal) {
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL || signal == SIGABRT ||
         signal == SIGTRAP || signal == SIGSYS;
}

/// A signal set as the kernel's system calls take it: signals 1 to NSIG - 1,
/// the two that glibc reserves for itself (32 and 33) included, which its
/// sigset_t functions refuse to add, and its sigprocmask to block. Its size
/// is the kernel's (NSIG - 1 bits, 8 bytes on x86-64 and arm64), not glibc's
/// sigset_t of 128 bytes, which the system calls refuse.
struct KernelSignals {
  static constexpr size_t kWordBits = 8 * sizeof(unsigned long);
  // Whole words: a machine whose kernel set is not would be written past.
  static_assert((NSIG - 1) % kWordBits == 0, "the kernel's signal set is not a whole number of words");
  unsigned long words[(NSIG - 1) / kWordBits] = {};

  void add(int signal) {
    words[static_cast<size_t>(signal - 1) / kWordBits] |= 1UL << (static_cast<size_t>(signal - 1) % kWordBits);
  }
  void remove(int signal) {
    words[static_cast<size_t>(signal - 1) / kWordBits] &= ~(1UL << (static_cast<size_t>(signal - 1) % kWordBits));
  }
  static KernelSignals all() {
    KernelSignals set;
    for (int signal = 1; signal < NSIG; ++signal) set.add(signal);
    return set;
  }
};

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

/// The signals of the supervisor's own limits (CPU time, file size): when
/// the kernel raises them for the supervisor, its own, not the service's.
bool isOwnLimit(int signal) { return signal == SIGXCPU || signal == SIGXFSZ; }

/// Signals that concern the supervisor itself and are not the child's:
/// its children's ends, its own broken pipes and terminal reads and writes.
bool keptFromChild(int signal) {
  return signal == SIGCHLD || signal == SIGPIPE || signal == SIGTTIN || signal == SIGTTOU;
}

/// A program as a line names it: a path can be as long as the system takes.
std::string programText(std::string_view program) { return inQuotes(program, kShownProgramBytes); }

}  // namespace

Descriptors takeOverProcess() {
  (void)std::signal(SIGCHLD, SIG_DFL);
  Descriptors inherited = openDescriptors();
  const KernelSignals all = KernelSignals::all();
  (void)syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, nullptr, sizeof all);
  return inherited;
}

std::expected<StopSignals, std::string> parseStopSignals(std::string_view text) {
  constexpr std::string_view kVariable = "API_REGISTRY_STOP_SIGNALS";
  constexpr std::string_view kSeparators = " \t,";
  if (text.empty()) return StopSignals{SIGTERM, SIGINT};
  if (text.find_first_not_of(kSeparators) == std::string_view::npos)
    return std::unexpected(std::string(kVariable) +
                           " names no signal; give signal names such as TERM, INT or QUIT, separated by blanks or "
                           "commas, or leave it unset for TERM and INT");
  StopSignals stops;
  for (size_t begin = text.find_first_not_of(kSeparators); begin != std::string_view::npos;
       begin = text.find_first_not_of(kSeparators, begin)) {
    const size_t end = std::min(text.find_first_of(kSeparators, begin), text.size());
    const std::string_view given = text.substr(begin, end - begin);
    begin = end;
    std::string name(given);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name.starts_with("SIG")) name.erase(0, 3);
    // The C library names each signal once; these are the other names
    // that the same signals go by.
    int signal = name == "IO" ? SIGIO : name == "IOT" ? SIGABRT : name == "CLD" ? SIGCHLD : 0;
    for (int candidate = 1; candidate < NSIG && signal == 0; ++candidate)
      if (const char* abbreviation = sigabbrev_np(candidate); abbreviation != nullptr && name == abbreviation)
        signal = candidate;
    if (signal == 0)
      return std::unexpected(std::string(kVariable) + " names no signal: " + inQuotes(given, kShownProgramBytes) +
                             "; give signal names such as TERM, INT or QUIT, separated by blanks or commas");
    if (signal == SIGKILL || signal == SIGSTOP)
      return std::unexpected(std::string(kVariable) + " names " + signalName(signal) +
                             ", which no process can catch: give the signal that the service stops on");
    if (keptFromChild(signal) || isFault(signal))
      return std::unexpected(std::string(kVariable) + " names " + signalName(signal) +
                             ", which the supervisor keeps for itself: give the signal that the service stops on");
    stops.add(signal);
  }
  return stops;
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
  sigset_t pending;
  if (sigpending(&pending) != 0) return std::nullopt;
  for (const int signal : stops)
    if (sigismember(&pending, signal) == 1) return signal;
  return std::nullopt;
}

std::optional<int> takeStop(const StopSignals& stops) {
  const auto signal = pendingStop(stops);
  if (!signal) return std::nullopt;
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, *signal);
  const timespec now{};
  while (sigtimedwait(&one, nullptr, &now) < 0 && errno == EINTR) {
  }
  return signal;
}

std::expected<std::string, ProgramFailure> resolveProgram(std::string_view name, std::optional<std::string_view> path) {
  const std::string program(name);
  if (program.empty()) return std::unexpected(ProgramFailure{std::string(kNoProgram), 1});
  if (program.find('/') != std::string::npos) {
    if (access(program.c_str(), F_OK) != 0)
      return std::unexpected(ProgramFailure{"run " + programText(program) + ": " + systemReason(errno), 127});
    if (!isExecutableFile(program))
      return std::unexpected(ProgramFailure{"run " + programText(program) + ": " + systemReason(EACCES), 126});
    if (auto refused = execRefuses(program, programText(program))) return std::unexpected(std::move(*refused));
    return program;
  }
  std::string search;
  if (path) {
    search = *path;
  } else {
    char fallback[256] = {};
    search = confstr(_CS_PATH, fallback, sizeof fallback) > 0 ? fallback : "/bin:/usr/bin";
  }
  bool foundButNotExecutable = false;
  for (size_t begin = 0; begin <= search.size();) {
    const size_t end = std::min(search.find(':', begin), search.size());
    // An empty entry is the working directory, as exec reads PATH.
    const std::string directory = end == begin ? "." : search.substr(begin, end - begin);
    begin = end + 1;
    const std::string candidate = directory + "/" + program;
    if (isExecutableFile(candidate)) {
      if (auto refused = execRefuses(candidate, programText(program))) return std::unexpected(std::move(*refused));
      return candidate;
    }
    if (access(candidate.c_str(), F_OK) == 0) foundButNotExecutable = true;
  }
  if (foundButNotExecutable)
    return std::unexpected(ProgramFailure{"run " + programText(program) + ": " + systemReason(EACCES), 126});
  return std::unexpected(ProgramFailure{"run " + programText(program) + ": no such program in PATH", 127});
}

bool inTerminalForeground() {
  const pid_t foreground = tcgetpgrp(STDIN_FILENO);
  return foreground > 0 && foreground == getpgrp();
}

void takeTerminalBack(pid_t child) {
  // Only from the service's group: one that a job control shell gave to
  // another job since is not the tool's to take.
  if (tcgetpgrp(STDIN_FILENO) == child) (void)tcsetpgrp(STDIN_FILENO, getpgrp());
}

std::expected<pid_t, ProgramFailure> startChild(const std::string& program, char* const argv[],
                                                const Descriptors& inherited, bool giveTerminal,
                                                const std::vector<std::string>& added) {
  const auto failure = [&](int error) {
    return std::unexpected(
        ProgramFailure{"run " + programText(program) + ": " + systemReason(error), error == ENOENT ? 127 : 126});
  };
  // Orphans of the service are the supervisor's to reap when it is not
  // PID 1; a kernel without it changes nothing that the child sees.
  if (getpid() != 1) (void)prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

  // Everything that the child needs is made before the fork, where
  // allocating is still safe: its environment, and the descriptors that it
  // must not inherit (whatever a library opened: a resolver's socket).
  std::vector<std::string> entries = serviceEnvironment(environ);
  std::vector<char*> environment;
  const auto replaced = [&](std::string_view entry) {
    return std::ranges::any_of(
        added, [&](const std::string& own) { return entry.starts_with(own.substr(0, own.find('=') + 1)); });
  };
  for (std::string& entry : entries)
    if (!replaced(entry)) environment.push_back(entry.data());
  for (const std::string& own : added) environment.push_back(const_cast<char*>(own.c_str()));
  environment.push_back(nullptr);
  // Where a kernel before 5.11 cannot mark them all at once, each number
  // below the descriptor limit is marked.
  rlimit files{};
  const int fdLimit =
      getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? static_cast<int>(files.rlim_cur) : 65536;

  // The child reports a failed exec through a pipe that the exec closes.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return failure(errno);
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    close(report[0]);
    close(report[1]);
    return failure(error);
  }
  if (child == 0) {
    // Only async-signal-safe calls from here to the exec. A step that fails
    // is reported as an exec that fails would be: the service must not run
    // with a group, a signal or a mask that is not its own.
    const auto fail = [&] {
      const int error = errno;
      (void)!write(report[1], &error, sizeof error);
      _exit(127);
    };
    // Its own process group, so that a signal to the supervisor's group (a
    // Ctrl-C that the service was not given) reaches the supervisor alone.
    // The terminal's foreground is taken while SIGTTOU is still blocked: a
    // background group that asks for it otherwise is stopped. A terminal
    // that refuses leaves the service in the background, as without one.
    if (setpgid(0, 0) != 0) fail();
    if (giveTerminal) (void)tcsetpgrp(STDIN_FILENO, getpgrp());
    // Every descriptor from 3 up closes at the exec (whatever a library or
    // a thread opened, even since the fork), but those that the tool was
    // started with, the service's.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
      for (int fd = 3; fd < fdLimit; ++fd) (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    for (const int fd : inherited)
      if (fd > 2) (void)fcntl(fd, F_SETFD, 0);
    // Every signal at its default, by the system call itself: the C
    // library's own refuses the signals it reserves, and a posix_spawn
    // leaves those ignored, which the exec would keep.
    struct KernelAction {
      void (*handler)(int);
      unsigned long flags;
      void (*restorer)();
      KernelSignals mask;
    } action{SIG_DFL, 0, nullptr, {}};
    for (int signal = 1; signal < NSIG; ++signal)
      if (signal != SIGKILL && signal != SIGSTOP &&
          syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof(KernelSignals)) != 0)
        fail();
    const KernelSignals none;
    if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none) != 0) fail();
    execve(program.c_str(), argv, environment.data());
    fail();
  }
  // The group is set on both sides, as shells do: no signal meant for the
  // service's group can come before the child has made it.
  (void)setpgid(child, child);
  close(report[1]);
  int error = 0;
  ssize_t got;
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (giveTerminal) takeTerminalBack(child);
    return failure(error);
  }
  return child;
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
      continue;  // EINTR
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

bool StopSignals::firstUnlisted(int signal) const {
  const bool commonStop = signal == SIGQUIT || signal == SIGTERM || signal == SIGINT;
  if (!commonStop || contains(signal) || std::ranges::find(told_, signal) != told_.end()) return false;
  told_.push_back(signal);
  return true;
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

void signalChild(pid_t child, int signal) {
  (void)kill(child, signal);
  (void)kill(child, SIGCONT);
}

void killGroup(pid_t child) {
  // The group is made on both sides of the fork, before the exec; a child
  // that left it since still dies itself.
  if (kill(-child, SIGKILL) != 0) (void)kill(child, SIGKILL);
}

int exitStatusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return 1;
}

std::string signalName(int signal) {
  if (const char* name = sigabbrev_np(signal)) return std::string("SIG") + name;
  return "signal " + std::to_string(signal);
}

std::string endText(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exited with status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) return "was ended by " + signalName(WTERMSIG(waitStatus));
  return "ended";
}
