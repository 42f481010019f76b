// SPDX-License-Identifier: Apache-2.0
#include "process/supervision.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "blocked_signals.h"
#include "process/service_environment.h"

// The program of a command line, found as exec would find it, or the line
// and the status that say why not: 127 when there is none, 126 when it
// cannot be run.
TEST(ResolveProgram, AsExecFindsItOrWhyNot) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("resolve-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "bin");
  const auto write = [](const std::filesystem::path& path, mode_t mode) {
    std::ofstream(path) << "#!/bin/true\n";
    ::chmod(path.c_str(), mode);
  };
  write(dir / "bin" / "web", 0755);
  write(dir / "bin" / "data", 0644);
  const std::string bin = (dir / "bin").string();

  EXPECT_EQ(resolveProgram("web", "/nowhere:" + bin).value(), bin + "/web");
  EXPECT_EQ(resolveProgram(bin + "/web", std::nullopt).value(), bin + "/web");
  {
    // An empty entry, first, last or between, is the working directory.
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(bin);
    for (const char* path : {":/nowhere", "/nowhere:", "/nowhere::/nowhere"})
      EXPECT_EQ(resolveProgram("web", path).value_or(""), "./web") << path;
    EXPECT_FALSE(resolveProgram("web", "/nowhere")) << "no empty entry";
    std::filesystem::current_path(before);
  }
  struct Case {
    std::string name;
    std::string path;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"missing", bin, 127, "run \"missing\": no such program in PATH"},
      {"data", bin, 126, "run \"data\": permission denied"},
      {bin + "/data", "", 126, "run \"" + bin + "/data\": permission denied"},
      {bin + "/none", "", 127, "run \"" + bin + "/none\": no such file or directory"},
      // A file where a directory should be: there, but it cannot be run.
      {bin + "/data/web", "", 126, "run \"" + bin + "/data/web\": not a directory"},
      {"", bin, 1, "no program to run after \"--\""},
  };
  for (const Case& c : cases) {
    const auto resolved = resolveProgram(c.name, c.path);
    ASSERT_FALSE(resolved) << c.name;
    EXPECT_EQ(resolved.error().exitStatus, c.status) << c.name;
    EXPECT_EQ(resolved.error().text, c.text);
  }
  std::filesystem::remove_all(dir);
}

TEST(ExitStatus, TheCodeOr128AndTheSignal) {
  EXPECT_EQ(exitStatusOf(7 << 8), 7);
  EXPECT_EQ(exitStatusOf(SIGTERM), 143);
  EXPECT_EQ(exitStatusOf(SIGKILL), 137);
  EXPECT_EQ(endText(3 << 8), "exited with status 3");
  EXPECT_EQ(endText(SIGKILL), "was ended by SIGKILL");
  EXPECT_EQ(signalName(SIGHUP), "SIGHUP");
  EXPECT_EQ(signalName(40), "signal 40");
}

// The child's start, its state, the wait and its status, with one-line
// shell children. The signals are blocked, as the supervisor blocks them,
// for the test's length: the wait takes them one at a time.
class Supervision : public ::testing::Test {
 protected:
  BlockedSignals blocked_;
  static pid_t start(const char* script) {
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script), nullptr};
    const auto child = startChild("/bin/sh", argv, Descriptors{0, 1, 2}, false);
    EXPECT_TRUE(child.has_value()) << child.error().text;
    return child.value_or(-1);
  }
  static Event waitFor(pid_t child, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    return nextEvent(child, std::chrono::steady_clock::now() + within, StopSignals{SIGTERM, SIGINT});
  }
};

TEST_F(Supervision, TheChildsEndAndItsStatus) {
  struct Case {
    const char* script;
    int status;
    const char* text;
  };
  for (const Case& c : {Case{"exit 3", 3, "exited with status 3"}, Case{"kill -TERM $$", 143, "was ended by SIGTERM"},
                        Case{"kill -KILL $$", 137, "was ended by SIGKILL"}}) {
    SCOPED_TRACE(c.script);
    const pid_t child = start(c.script);
    const Event event = waitFor(child);
    ASSERT_EQ(event.kind, Event::Kind::kChildEnded);
    EXPECT_EQ(exitStatusOf(event.waitStatus), c.status);
    EXPECT_EQ(endText(event.waitStatus), c.text);
  }
}

// Its own process group, and an environment without the write credential.
TEST_F(Supervision, TheChildsState) {
  ASSERT_EQ(setenv(std::string(kTokenVariable).c_str(), "secret", 1), 0);
  const pid_t child = start("test -z \"$API_REGISTRY_TOKEN\" && sleep 0.2");
  EXPECT_EQ(getpgid(child), child);
  const Event event = waitFor(child);
  unsetenv(std::string(kTokenVariable).c_str());
  ASSERT_EQ(event.kind, Event::Kind::kChildEnded);
  EXPECT_EQ(exitStatusOf(event.waitStatus), 0);
}

// A stop signal ends the wait; another is passed on to the child; a wait
// that runs out says so.
TEST_F(Supervision, TheWaitTakesSignalsOneAtATime) {
  const pid_t child = start("trap 'exit 5' USR1; while :; do sleep 0.02; done");
  EXPECT_EQ(waitFor(child, std::chrono::milliseconds(100)).kind, Event::Kind::kTimeout);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  const Event stop = waitFor(child);
  EXPECT_EQ(stop.kind, Event::Kind::kStop);
  EXPECT_EQ(stop.signal, SIGTERM);
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  const Event ended = waitFor(child);
  ASSERT_EQ(ended.kind, Event::Kind::kChildEnded);
  EXPECT_EQ(exitStatusOf(ended.waitStatus), 5);
}

TEST_F(Supervision, AProgramThatCannotStartIsItsLineAndStatus) {
  char* argv[] = {const_cast<char*>("gone"), nullptr};
  const auto child = startChild("/nowhere/gone", argv, Descriptors{0, 1, 2}, false);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().exitStatus, 127);
  EXPECT_EQ(child.error().text, "run \"/nowhere/gone\": no such file or directory");
}

// SIGXCPU and SIGXFSZ that the kernel raises for the supervisor's own limits
// end its wait as its own; sent by another process, they are the service's.
TEST_F(Supervision, ItsOwnLimitsAreItsOwn) {
  for (const int signal : {SIGXCPU, SIGXFSZ}) {
    SCOPED_TRACE(signalName(signal));
    const pid_t child = start("trap 'exit 6' XCPU XFSZ; while :; do sleep 0.02; done");
    // Time for the shell to set its trap.
    EXPECT_EQ(waitFor(child, std::chrono::milliseconds(200)).kind, Event::Kind::kTimeout);
    ASSERT_EQ(raise(signal), 0);
    const Event own = waitFor(child);
    EXPECT_EQ(own.kind, Event::Kind::kOwnLimit);
    EXPECT_EQ(own.signal, signal);
    const pid_t sender = fork();
    ASSERT_GE(sender, 0);
    if (sender == 0) {
      (void)kill(getppid(), signal);
      _exit(0);
    }
    const Event passed = waitFor(child);
    EXPECT_EQ(passed.kind, Event::Kind::kChildEnded);
    if (passed.kind == Event::Kind::kChildEnded) {
      EXPECT_EQ(exitStatusOf(passed.waitStatus), 6);
    } else {
      (void)kill(child, SIGKILL);
      (void)waitpid(child, nullptr, 0);
    }
  }
}

// A stop is seen while it waits, and taken alone: the signals that are no
// stop stay for the loop that passes them on.
TEST_F(Supervision, AStopIsSeenThenTakenAlone) {
  const StopSignals stops{SIGINT, SIGTERM};
  EXPECT_EQ(pendingStop(stops), std::nullopt);
  (void)raise(SIGUSR1);
  EXPECT_EQ(takeStop(stops), std::nullopt);
  (void)raise(SIGTERM);
  EXPECT_EQ(pendingStop(stops), SIGTERM);
  EXPECT_EQ(pendingStop(stops), SIGTERM) << "seeing it does not take it";
  EXPECT_EQ(takeStop(stops), SIGTERM);
  EXPECT_EQ(pendingStop(stops), std::nullopt);
  sigset_t pending;
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGUSR1), 1);
}

// A program that its user may run but not read (mode 0111) is exec's to
// run: the checks that read its head leave it be. Run as an unprivileged
// user, for whom the mode holds.
TEST(ResolveProgram, AnExecuteOnlyProgramIsFound) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("xonly-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  const std::string program = (dir / "web").string();
  std::filesystem::copy_file("/bin/true", program);
  ASSERT_EQ(::chmod(program.c_str(), 0111), 0);
  const pid_t checker = fork();
  ASSERT_GE(checker, 0);
  if (checker == 0) {
    if (::getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    if (::access(program.c_str(), R_OK) == 0) _exit(3);  // the mode does not hold for this user
    const auto resolved = resolveProgram("web", dir.string());
    _exit(resolved && *resolved == program ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(checker, &status, 0), checker);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2 || WEXITSTATUS(status) == 3) GTEST_SKIP() << "no user for whom the mode holds";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the execute-only program was refused";
}
