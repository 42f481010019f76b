// SPDX-License-Identifier: Apache-2.0
#include "log.h"

#include <gtest/gtest.h>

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

TEST(OneLine, EscapesWhatCouldBreakOrForgeALine) {
  struct Case {
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"ends with a line feed\n", "ends with a line feed\n"},
      {"/x\n2026/01/01 00:00:00 Successfully registered", "/x\\n2026/01/01 00:00:00 Successfully registered"},
      {"cr\r tab\t nul", "cr\\r tab\\t nul"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"esc\x1b[31m bel\x07 del\x7f", "esc\\x1b[31m bel\\x07 del\\x7f"},
      {"c1 \xc2\x9b and \xc2\x85", "c1 \\u009b and \\u0085"},
      {"raw c1 \x9b", "raw c1 \\x9b"},
      {"ls \xe2\x80\xa8 ps \xe2\x80\xa9", "ls \\u2028 ps \\u2029"},
      // Text in any script passes unchanged, continuation bytes of 0x80-0x9f included.
      {"caf\xc3\xa9 \xe2\x82\xac \xe4\xb8\x80 \xf0\x9f\x98\x80 \xc2\xa0",
       "caf\xc3\xa9 \xe2\x82\xac \xe4\xb8\x80 \xf0\x9f\x98\x80 \xc2\xa0"},
      {"latin-1 \xe9t\xe9", "latin-1 \xe9t\xe9"},
      {"back\\slash \"quote\"", "back\\slash \"quote\""},
      {"two\n\n", "two\\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(oneLine(c.text), c.line) << c.text;
}
