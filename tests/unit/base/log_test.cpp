// SPDX-License-Identifier: Apache-2.0
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/secrets.h"

TEST(FormatLogLine, DateTimeMessageAndOneLineFeed) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ(formatLogLine(t, "Successfully registered"), "2026/01/05 07:03:09 Successfully registered\n");
  EXPECT_EQ(formatLogLine(t, "ends with a line feed\n"), "2026/01/05 07:03:09 ends with a line feed\n");
  EXPECT_EQ(formatLogLine(t, ""), "2026/01/05 07:03:09 \n");
}

// RFC 3339 with milliseconds and the zone's offset, the level twice (as the
// two families of collectors read it), and the message as a JSON string.
TEST(FormatJsonLine, OneObjectALine) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_gmtoff = -(5 * 3600 + 30 * 60);
  EXPECT_EQ(formatJsonLine(t, 42, Level::kWarning, "a \"quote\"\x01\xff\n", "web-1"),
            "{\"time\":\"2026-01-05T07:00:00.042-05:30\",\"level\":\"warning\",\"severity\":\"WARNING\","
            "\"message\":\"a \\\"quote\\\"\\u0001\\ufffd\\n\",\"service\":\"web-1\"}\n");
  EXPECT_EQ(formatJsonLine(t, 0, Level::kError, "é", ""),
            "{\"time\":\"2026-01-05T07:00:00.000-05:30\",\"level\":\"error\",\"severity\":\"ERROR\","
            "\"message\":\"é\"}\n");
}

// The log masks a line twice: as it is given, and as it is written, since
// escaping a line separator can spell a secret that held one.
TEST(LogLine, MasksTheLineAsWrittenToo) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(pipeEnds[1], STDERR_FILENO), 0);
  {
    const Secrets secrets({"6f2b9c1e\\u2028d4a8"});
    const Log log(secrets);
    log.line(
        "token 6f2b9c1e\xe2\x80\xa8"
        "d4a8 refused");
  }
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(pipeEnds[1]);
  char buffer[256] = {};
  const ssize_t n = read(pipeEnds[0], buffer, sizeof buffer - 1);
  close(pipeEnds[0]);
  ASSERT_GT(n, 20);
  EXPECT_EQ(std::string(buffer + 20, static_cast<size_t>(n) - 20), "token *** refused\n");
}
