// SPDX-License-Identifier: Apache-2.0
#include "registration_template.h"

#include <gtest/gtest.h>

#include <string>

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
