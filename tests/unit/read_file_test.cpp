// SPDX-License-Identifier: Apache-2.0
#include "read_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace std::string_literals;

class ReadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/register-template-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

TEST_F(ReadFile, ReadsTheWholeFileAsBytes) {
  const std::string content = "{\"a\":\"__IP__\"}\0\r\n"s + std::string(100000, 'x');
  std::ofstream(path("app.config"), std::ios::binary) << content;
  const auto data = readFile(path("app.config").c_str());
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(*data, content);
}

TEST_F(ReadFile, FailureTextsNameOperationPathAndCause) {
  std::filesystem::create_directory(path("dir"));
  const auto missing = readFile(path("missing").c_str());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open " + path("missing") + ": no such file or directory");

  const auto directory = readFile(path("dir").c_str());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "read " + path("dir") + ": is a directory");
}
