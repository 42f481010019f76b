// SPDX-License-Identifier: Apache-2.0
#include "log.h"

#include <gtest/gtest.h>

// Checks that formatLogLine pads date and time with zeros, adds a line feed only where the message
// lacks one, and keeps the blank before an empty message.
TEST(FormatLogLine, DateTimeMessageAndOneLineFeed) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0.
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
