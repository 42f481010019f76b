// SPDX-License-Identifier: Apache-2.0
#include "base/log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <string>

#include "base/process_guard.h"
#include "base/secrets.h"
#include "secrets_of.h"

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
  EXPECT_EQ(formatJsonLine(t, 42, Level::kWarning, "a \"quote\"\x01\xff\n", "web-1", Secrets()),
            "{\"time\":\"2026-01-05T07:00:00.042-05:30\",\"level\":\"warning\",\"severity\":\"WARNING\","
            "\"message\":\"a \\\"quote\\\"\\u0001\\ufffd\\n\",\"service\":\"web-1\"}\n");
  EXPECT_EQ(formatJsonLine(t, 0, Level::kError, "é", "", Secrets()),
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
    const Secrets secrets = secretsOf({"6f2b9c1e\\u2028d4a8"});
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

// The JSON form masks the message and the service before and as they are
// encoded, never the line: a secret that is also a piece of the line's
// syntax, or that an escape spells or cuts, leaves the line valid JSON.
TEST(FormatJsonLine, MasksTheValuesNeverTheSyntax) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mday = 5;
  struct Case {
    std::string secret;
    std::string message;
    std::string shown;
  };
  const Case cases[] = {
      {"INFO", "token INFO refused", "token *** refused"},
      {"info\",\"severity", "token info\",\"severity refused", "token *** refused"},
      {"\"severity\":\"INFO\"", "token \"severity\":\"INFO\" refused", "token *** refused"},
      {"\"", "password \" refused", "password *** refused"},
      // An escape spells the secret: masked as encoded.
      {"6f2b9c1e\\u2028d4a8",
       "token 6f2b9c1e\xe2\x80\xa8"
       "d4a8 refused",
       "token *** refused"},
      // The secret ends inside an escape: the whole escape goes with it.
      {"zzzzzzab\\", "token zzzzzzab\" refused", "token *** refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret);
    EXPECT_EQ(formatJsonLine(t, 0, Level::kInfo, c.message, "web-1", secretsOf({c.secret})),
              "{\"time\":\"2026-01-05T00:00:00.000+00:00\",\"level\":\"info\",\"severity\":\"INFO\",\"message\":\"" +
                  c.shown + "\",\"service\":\"web-1\"}\n");
  }
}

// What the text form escapes, so that no reader that splits at Unicode's
// line breaks, or a terminal's bidirectional order, makes another record.
TEST(FormatJsonLine, EscapesWhatBreaksOrReordersALine) {
  EXPECT_EQ(jsonString("a\xc2\x85"
                       "b\xe2\x80\xa8"
                       "c\xe2\x80\xa9"
                       "d\xe2\x80\xae"
                       "e\xe2\x81\xa6"
                       "f\xc2\xa0"
                       "g"),
            "\"a\\u0085b\\u2028c\\u2029d\\u202ee\\u2066f\xc2\xa0g\"");
}

// A failed allocation's line is in the log's format too: its start (the
// time stamp) has the format's length, its end the failure.
TEST(OutOfMemory, TheLineIsInTheLogsFormat) {
  struct Case {
    LogFormat format;
    std::string service;
    size_t stampBytes;
    std::string start, end;
  };
  const Case cases[] = {
      {LogFormat::kText, "", 20, "", "out of memory\n"},
      {LogFormat::kJournal, "", 0, "<3>", "out of memory\n"},
      {LogFormat::kJson, "web-1", 29, "{\"time\":\"",
       "\",\"level\":\"error\",\"severity\":\"ERROR\",\"message\":\"out of memory\",\"service\":\"web-1\"}\n"},
  };
  for (const Case& c : cases) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      dup2(ends[1], STDERR_FILENO);
      guardProcess();
      const Secrets secrets;
      Log log(secrets);
      log.useFormat(c.format);
      if (!c.service.empty()) log.nameService(c.service);
      std::get_new_handler()();
      _exit(2);
    }
    close(ends[1]);
    char buffer[512] = {};
    size_t length = 0;
    for (ssize_t n; (n = read(ends[0], buffer + length, sizeof buffer - 1 - length)) > 0;)
      length += static_cast<size_t>(n);
    close(ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string line(buffer, length);
    EXPECT_EQ(line.size(), c.start.size() + c.stampBytes + c.end.size()) << line;
    EXPECT_TRUE(line.starts_with(c.start) && line.ends_with(c.end)) << line;
  }
}
