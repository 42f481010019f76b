// SPDX-License-Identifier: Apache-2.0
#include "process/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/one_line.h"
#include "base/read_file.h"
#include "process/kernel_signals.h"
#include "process/service_environment.h"

extern char** environ;

namespace {

/// A program as a line names it: a path can be as long as the system takes.
std::string programText(std::string_view program) { return inQuotes(program, kShownProgramBytes); }

}  // namespace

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
  const auto failure = [&](int error) { return std::unexpected(programFailure(programText(program), error)); };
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

void signalChild(pid_t child, int signal) {
  (void)kill(child, signal);
  (void)kill(child, SIGCONT);
}

void killGroup(pid_t child) {
  // The group is made on both sides of the fork, before the exec; a child
  // that left it since still dies itself.
  if (kill(-child, SIGKILL) != 0) (void)kill(child, SIGKILL);
}
