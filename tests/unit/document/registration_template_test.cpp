// SPDX-License-Identifier: Apache-2.0
#include "document/registration_template.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

namespace {

Bytes bytesOf(std::string_view text) {
  Bytes bytes;
  EXPECT_TRUE(bytes.resize(text.size()));
  std::copy(text.begin(), text.end(), bytes.data());
  return bytes;
}

}  // namespace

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
      // In place, whether the address is shorter, as long or longer than the
      // marker, with markers at both ends and side by side.
      {"__IP____IP__,__IP__", "1.2.3.4", "1.2.3.41.2.3.4,1.2.3.4"},
      {"__IP____IP__,__IP__", "abcdef", "abcdefabcdef,abcdef"},
      {"__IP____IP__,__IP__", "::1", "::1::1,::1"},
      {"__IP___IP__", "192.0.2.10", "192.0.2.10_IP__"},
      // Templates of 21 bytes and more, with overlapping candidates inside
      // one 16-byte block and a marker that ends at the last byte: the
      // search must read no byte past the template (AddressSanitizer's pass).
      {"{\"a\":\"__I__IP___IP__\"}", "X", "{\"a\":\"__IX_IP__\"}"},
      {"0123456789abcde__IP__", "Y", "0123456789abcdeY"},
      {"_____IP__IP__IP____IP__", "Z", "___ZIPZZ"},
      {"a__IP__b__IP__c", "web-1.very-long-host-name.example",
       "aweb-1.very-long-host-name.exampleb"
       "web-1.very-long-host-name.examplec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.regData + " with " + c.ip);
    auto document = bytesOf(c.regData);
    ASSERT_TRUE(substituteMarker(document, c.ip).has_value());
    EXPECT_EQ(document.view(), c.expected);
  }
}

TEST(SubstituteMarker, LargeDocumentStaysByteExact) {
  for (const std::string ip : {"2001:db8::10", "::1"}) {
    std::string regData, expected;
    for (int i = 0; i < 100000; ++i) {
      regData += "\"__IP__" + std::to_string(i) + "\",";
      expected += "\"" + ip + std::to_string(i) + "\",";
    }
    auto document = bytesOf(regData);
    ASSERT_TRUE(substituteMarker(document, ip).has_value());
    EXPECT_TRUE(document.view() == expected) << ip;
  }
}

// A bounded template can still make an unbounded document: markers every few
// bytes and a long address.
TEST(SubstituteMarker, DocumentPastTheBoundIsRefused) {
  auto regData = bytesOf("[__IP__,__IP__]");
  const auto filled = substituteMarker(regData, "192.0.2.10", 22);
  ASSERT_FALSE(filled);
  EXPECT_EQ(filled.error(), "the document, its markers filled, would be larger than 22 bytes");
  EXPECT_EQ(regData.view(), "[__IP__,__IP__]");
  ASSERT_TRUE(substituteMarker(regData, "192.0.2.10", 23));
  EXPECT_EQ(regData.view(), "[192.0.2.10,192.0.2.10]");
}
