// SPDX-License-Identifier: Apache-2.0
#include "base/one_line.h"

#include <gtest/gtest.h>

#include <string>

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
      // Bidirectional controls would make a terminal show another text.
      {"a \xe2\x80\xaa\xe2\x80\xae b \xe2\x81\xa6\xe2\x81\xa9 c", "a \\u202a\\u202e b \\u2066\\u2069 c"},
      {"lrm \xe2\x80\x8e stays", "lrm \xe2\x80\x8e stays"},
      // Text in any script passes unchanged, continuation bytes of 0x80-0x9f included.
      {"caf\xc3\xa9 \xe2\x82\xac \xe4\xb8\x80 \xf0\x9f\x98\x80 \xc2\xa0",
       "caf\xc3\xa9 \xe2\x82\xac \xe4\xb8\x80 \xf0\x9f\x98\x80 \xc2\xa0"},
      // No well-formed sequence (Latin-1, a surrogate, an overlong form of
      // CSI, a cut one): each byte escaped, so that the line stays UTF-8.
      {"latin-1 M\xfcller \xe9t\xe9", "latin-1 M\\xfcller \\xe9t\\xe9"},
      {"sur \xed\xa0\x80", "sur \\xed\\xa0\\x80"},
      {"long \xe0\x82\x9b", "long \\xe0\\x82\\x9b"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"back\\slash \"quote\"", "back\\slash \"quote\""},
      {"two\n\n", "two\\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(oneLine(c.text), c.line) << c.text;
}
