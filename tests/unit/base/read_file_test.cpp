// SPDX-License-Identifier: Apache-2.0
#include "base/read_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "scratch_dir.h"

using namespace std::string_literals;

class ReadFile : public ScratchDir {};

TEST_F(ReadFile, ReadsTheWholeFileAsBytes) {
  const std::string content = "{\"a\":\"__IP__\"}\0\r\n"s + std::string(100000, 'x');
  std::ofstream(path("app.config"), std::ios::binary) << content;
  const auto data = readFile(path("app.config").c_str(), content.size());
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(data->view(), content);
}

TEST_F(ReadFile, FailureTextsNameOperationPathAndCause) {
  std::filesystem::create_directory(path("dir"));
  const auto missing = readFile(path("missing").c_str(), 1024);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open " + path("missing") + ": no such file or directory");

  const auto directory = readFile(path("dir").c_str(), 1024);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "read " + path("dir") + ": is a directory");
}

TEST_F(ReadFile, StopsAtTheBound) {
  struct Case {
    const char* path;  // nullptr: a file of `size` bytes written here
    size_t size;
    size_t limit;
    bool read;
  };
  const Case cases[] = {
      {nullptr, 0, 0, true},          {nullptr, 4096, 4096, true},      {nullptr, 4097, 4096, false},
      {nullptr, 70000, 100000, true}, {nullptr, 100001, 100000, false}, {"/dev/zero", 0, 100000, false},
      {"/dev/null", 0, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " of at most " + std::to_string(c.limit));
    const std::string file = c.path != nullptr ? c.path : path("sized");
    if (c.path == nullptr) std::ofstream(file, std::ios::binary) << std::string(c.size, 'x');
    const auto data = readFile(file.c_str(), c.limit);
    if (c.read) {
      ASSERT_TRUE(data) << data.error();
      EXPECT_EQ(data->size(), c.size);
    } else {
      ASSERT_FALSE(data);
      EXPECT_EQ(data.error().rfind("read " + file + ": larger than ", 0), 0u) << data.error();
    }
  }
  EXPECT_EQ(readFile("/dev/zero", 64 * 1024 * 1024).error(), "read /dev/zero: larger than 64 MiB");
}

// A FIFO is read while its writer writes (a generator feeding the template),
// and never waited on past the bound when no writer comes.
TEST_F(ReadFile, FifoIsReadAsItComesAndNeverHangs) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a writer that comes late
    std::ofstream out(fifo, std::ios::binary);
    out << "{\"Name\":";
    out.flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    out << "\"web\"}";
  });
  const auto fed = readFile(fifo.c_str(), 1024, std::chrono::milliseconds(5000));
  writer.join();
  ASSERT_TRUE(fed) << fed.error();
  EXPECT_EQ(fed->view(), "{\"Name\":\"web\"}");

  const auto started = std::chrono::steady_clock::now();
  const auto unfed = readFile(fifo.c_str(), 1024, std::chrono::milliseconds(200));
  ASSERT_FALSE(unfed);
  EXPECT_EQ(unfed.error(), "read " + fifo + ": not a regular file, and its content did not end within 200ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}
