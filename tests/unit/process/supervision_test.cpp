// SPDX-License-Identifier: Apache-2.0
#include "process/supervision.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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
      {"", bin, 1, "no program to run after \"--\""},
  };
  for (const Case& c : cases) {
    const auto resolved = resolveProgram(c.name, c.path);
    ASSERT_FALSE(resolved) << c.name;
    EXPECT_EQ(resolved.error().status, c.status) << c.name;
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

// The stop signals as an image names them: any case, with or without SIG,
// blanks or commas between, each once; nothing given is TERM and INT.
TEST(ParseStopSignals, TakesTheFormsThatUsersWrite) {
  EXPECT_EQ(parseStopSignals("").value(), (StopSignals{SIGTERM, SIGINT}));
  EXPECT_EQ(parseStopSignals(" , ").value(), (StopSignals{SIGTERM, SIGINT}));
  EXPECT_EQ(parseStopSignals("SIGQUIT,term  int\tQUIT").value(), (StopSignals{SIGQUIT, SIGTERM, SIGINT}));
  EXPECT_EQ(parseStopSignals("winch").value(), (StopSignals{SIGWINCH}));
  for (const char* refused : {"KILL", "sigstop", "CHLD", "PIPE", "TTOU", "ABRT", "SIG", "TERM 15", "RTMIN"})
    EXPECT_FALSE(parseStopSignals(refused).has_value()) << refused;
}
