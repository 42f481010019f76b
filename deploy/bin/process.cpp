// SPDX-License-Identifier: Apache-2.0
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <new>

#include "one_line.h"
#include "read_file.h"

extern char** environ;

namespace {

// Called when an allocation fails, instead of throwing: the run cannot go
// on, but it still ends with a log line and status 1. The line is made in a
// stack buffer, since nothing more can be allocated.
void outOfMemory() {
  char line[64];
  const std::time_t now = std::time(nullptr);
  std::tm localTime{};
  localtime_r(&now, &localTime);
  const size_t n = std::strftime(line, sizeof line, "%Y/%m/%d %H:%M:%S out of memory\n", &localTime);
  // Nothing more can be done if even this line cannot be written.
  if (::write(STDERR_FILENO, line, n) < 0) std::_Exit(1);
  std::_Exit(1);
}

/// The signals of the tool's own faults: left to end it as they would.
bool isFault(int signal) {
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL || signal == SIGABRT ||
         signal == SIGTRAP || signal == SIGSYS;
}

sigset_t takenSignals() {
  sigset_t set;
  sigfillset(&set);
  for (int signal = 1; signal < NSIG; ++signal)
    if (isFault(signal)) sigdelset(&set, signal);
  return set;
}

/// Signals that concern the supervisor itself and are not the child's:
/// its children's ends, its own broken pipes and terminal reads and writes.
bool keptFromChild(int signal) {
  return signal == SIGCHLD || signal == SIGPIPE || signal == SIGTTIN || signal == SIGTTOU;
}

/// A program as a line names it: a path can be as long as the system takes.
std::string programText(std::string_view program) { return inQuotes(program, kShownProgramBytes); }

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

void guardProcess() {
  // A reader of standard error that has gone away must not decide the exit
  // status: its lines are dropped and the run ends as it would have.
  (void)std::signal(SIGPIPE, SIG_IGN);
  std::set_new_handler(outOfMemory);
  // The C library reads the local time zone from /etc/localtime at the first
  // log line, without a bound: a FIFO there would hold the run for good.
  // One that is not a regular file gives UTC, as a missing one does. The
  // zone is read once here, and TZ is then as it was, for the service too.
  struct stat zone {};
  if (std::getenv("TZ") == nullptr && stat("/etc/localtime", &zone) == 0 && !S_ISREG(zone.st_mode)) {
    (void)setenv("TZ", "UTC0", 1);
    tzset();
    (void)unsetenv("TZ");
  }
}

void endProcess(int status) {
  // Every line has been written with write(2); the system reclaims the rest
  // at once. The libraries' exit-time clean-up (OpenSSL's alone is about 7%
  // of a registration's instructions) would only release what dies anyway.
  std::_Exit(status);
}

int writeFully(int fd, std::string_view text) {
  for (size_t written = 0; written < text.size();) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    written += static_cast<size_t>(n);
  }
  return 0;
}

std::expected<void, std::string> writeOutput(std::string_view text) {
  if (const int error = writeFully(STDOUT_FILENO, text); error != 0)
    return std::unexpected("write standard output: " + systemReason(error));
  return {};
}

void blockSignals() {
  const sigset_t set = takenSignals();
  (void)sigprocmask(SIG_BLOCK, &set, nullptr);
}

std::optional<int> pendingStop(bool take) {
  sigset_t pending;
  if (sigpending(&pending) != 0) return std::nullopt;
  for (const int signal : {SIGTERM, SIGINT}) {
    if (sigismember(&pending, signal) != 1) continue;
    if (take) {
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, signal);
      const timespec now{};
      (void)sigtimedwait(&one, nullptr, &now);
    }
    return signal;
  }
  return std::nullopt;
}

std::expected<std::string, ProgramFailure> resolveProgram(std::string_view name, std::optional<std::string_view> path) {
  const std::string program(name);
  if (program.empty()) return std::unexpected(ProgramFailure{std::string(kNoProgram), 1});
  if (program.find('/') != std::string::npos) {
    if (access(program.c_str(), F_OK) != 0)
      return std::unexpected(ProgramFailure{"run " + programText(program) + ": " + systemReason(errno), 127});
    if (!isExecutableFile(program))
      return std::unexpected(ProgramFailure{"run " + programText(program) + ": " + systemReason(EACCES), 126});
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
    if (isExecutableFile(candidate)) return candidate;
    if (access(candidate.c_str(), F_OK) == 0) foundButNotExecutable = true;
  }
  if (foundButNotExecutable)
    return std::unexpected(ProgramFailure{"run " + programText(program) + ": " + systemReason(EACCES), 126});
  return std::unexpected(ProgramFailure{"run " + programText(program) + ": no such program in PATH", 127});
}

std::expected<pid_t, std::string> startChild(const std::string& program, char* const argv[]) {
  // Orphans of the service are the supervisor's to reap when it is not
  // PID 1; a kernel without it changes nothing that the child sees.
  if (getpid() != 1) (void)prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

  // The child reports a failed exec through a pipe that the exec closes.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return std::unexpected("run " + programText(program) + ": " + systemReason(errno));
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    close(report[0]);
    close(report[1]);
    return std::unexpected("run " + programText(program) + ": " + systemReason(error));
  }
  if (child == 0) {
    // Only async-signal-safe calls from here to the exec. Its own process
    // group, so that a terminal's Ctrl-C reaches the supervisor alone,
    // which deregisters before the service hears of it.
    (void)setpgid(0, 0);
    // Every signal at its default, by the system call itself: the C
    // library's own refuses the signals it reserves, and a posix_spawn
    // leaves those ignored, which the exec would keep.
    struct KernelAction {
      void (*handler)(int);
      unsigned long flags;
      void (*restorer)();
      unsigned long mask;
    } action{SIG_DFL, 0, nullptr, 0};
    for (int signal = 1; signal < 65; ++signal)
      if (signal != SIGKILL && signal != SIGSTOP) (void)syscall(SYS_rt_sigaction, signal, &action, nullptr, 8);
    const unsigned long none = 0;
    (void)syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);
    execve(program.c_str(), argv, environ);
    const int error = errno;
    (void)!write(report[1], &error, sizeof error);
    _exit(127);
  }
  close(report[1]);
  int error = 0;
  ssize_t got;
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    (void)waitpid(child, nullptr, 0);
    return std::unexpected("run " + programText(program) + ": " + systemReason(error));
  }
  return child;
}

Event nextEvent(pid_t child, std::optional<std::chrono::steady_clock::time_point> until) {
  const sigset_t set = takenSignals();
  for (;;) {
    siginfo_t info{};
    int signal = 0;
    if (until) {
      const auto left = *until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return {Event::Kind::kTimeout};
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      signal = sigtimedwait(&set, &info, &timeout);
    } else {
      signal = sigwaitinfo(&set, &info);
    }
    if (signal < 0) {
      if (errno == EAGAIN) return {Event::Kind::kTimeout};
      continue;  // EINTR
    }
    if (signal == SIGTERM || signal == SIGINT) return {Event::Kind::kStop, signal};
    if (signal == SIGCHLD) {
      // Every process that has ended, the service's orphans included.
      std::optional<int> childStatus;
      for (;;) {
        int status = 0;
        const pid_t ended = waitpid(-1, &status, WNOHANG);
        if (ended <= 0) break;
        if (ended == child) childStatus = status;
      }
      if (childStatus) return {Event::Kind::kChildEnded, 0, *childStatus};
      continue;
    }
    if (!keptFromChild(signal)) (void)kill(child, signal);
  }
}

void signalChild(pid_t child, int signal) {
  (void)kill(child, signal);
  (void)kill(child, SIGCONT);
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
