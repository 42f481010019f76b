#include "registration_template.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "read_file.h"

using namespace std::string_literals;

TEST(SubstituteMarker, ReplacesEveryMarkerByteForByte) {
  struct Case {
    std::string regData;
    std::string ip;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"Address":"__IP__"})", "192.0.2.10", R"({"Address":"192.0.2.10"})"},
      {"__IP__ __IP__ __IP__", "10", "10 10 10"},
      {"no marker here\r\n", "192.0.2.10", "no marker here\r\n"},
      {"", "192.0.2.10", ""},
      // Overlapping candidates: only the first is a marker.
      {"__IP__IP__", "A", "AIP__"},
      {"__ip__ __IP_ _IP__", "A", "__ip__ __IP_ _IP__"},
      // The inserted text is never scanned again.
      {"__IP__", "__IP__", "__IP__"},
      {"x__IP__y", "", "xy"},
      {"\0__IP__\xff\n"s, "2001:db8::1", "\0002001:db8::1\xff\n"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.regData);
    EXPECT_EQ(substituteMarker(c.regData, c.ip), c.expected);
  }
}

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
