// SPDX-License-Identifier: Apache-2.0
#include "json_fault.h"

#include <gtest/gtest.h>

// Table-driven checks of two functions that work on JSON text. textPosition turns a byte offset
// into a line and a column, both counted from 1, and jsonFault returns nothing for a valid
// document, or else the position and reason of its fault. The second test flattens each fault into
// one string through a local helper, so a wrong place and a wrong reason both show in a single
// comparison. The cases share no state and may be reordered or extended freely.
TEST(TextPosition, LinesAndCharactersFromOne) {
  struct Case {
    const char* text;
    size_t offset;
    size_t line;
    size_t column;
  };
  // Offsets count bytes and columns count characters. In the fourth row ten bytes precede the x,
  // but the two-byte é is one character, so nine characters precede it and the column is 10.
  const Case cases[] = {
      {"", 0, 1, 1},                        // an empty document
      {"{,}", 1, 1, 2},                     // the first line
      {"{\n  \"a\": 1,\n}", 12, 3, 1},      // the last line
      {"{\"caf\xc3\xa9\": x}", 10, 1, 10},  // after multi-byte UTF-8: characters, not bytes
      {"\xe2\x82\xac\n\xf0\x9f\x98\x80y", 8, 2, 2},
      {"abc", 99, 1, 4},  // past the end: the end
  };
  for (const Case& c : cases) {
    const TextPosition at = textPosition(c.text, c.offset);
    EXPECT_EQ(at.line, c.line) << c.text;
    EXPECT_EQ(at.column, c.column) << c.text;
  }
}

namespace {

std::string text(const JsonFault& fault) {
  return "line " + std::to_string(fault.at.line) + ", column " + std::to_string(fault.at.column) + ": " + fault.reason;
}

}  // namespace

TEST(JsonFault, WhereAndWhyOrNothing) {
  struct Case {
    // A std::string, because some documents hold NUL bytes: built with an explicit length, they
    // keep what follows the first NUL.
    std::string document;
    const char* fault;  // nullptr: valid JSON
  };
  const Case cases[] = {
      {"{\"Name\":\"web\",\"Port\":8080}", nullptr},
      {"{\n  \"Name\": \"web\",\n  \"Address\": 192.0.2.10\n}",
       "line 3, column 19: syntax error while parsing object - "
       "invalid literal; last read: '192.0.'; expected '}'"},
      {"{\n  \"Name\": \"web\",\n}",
       "line 3, column 1: syntax error while parsing object key - unexpected '}'; "
       "expected string literal"},
      {"",
       "line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal"},
      {"{\"a\":1} x",
       "line 1, column 9: syntax error while parsing value - invalid literal; last read: '1} x'; "
       "expected end of input"},
      {"{\"a\":\"\xff\"}",
       "line 1, column 7: syntax error while parsing value - invalid string: ill-formed UTF-8 "
       "byte; last read: '\"\xff'"},
      // Numbers too large for a double are JSON all the same (RFC 8259).
      {"{\"Port\": 1e400, \"Big\": 123456789012345678901234567890e300}", nullptr},
      {"{\"Port\": 1e400,}",
       "line 1, column 16: syntax error while parsing object key - unexpected '}'; expected string literal"},
      // A NUL is no end of the document.
      {std::string("{\"Name\":\"web\"}\0 garbage", 24),
       "line 1, column 15: syntax error - a NUL byte, which JSON allows nowhere but escaped in a string"},
      {std::string("{\"Name\":\0\"web\"}", 16),
       "line 1, column 9: syntax error - a NUL byte, which JSON allows nowhere but escaped in a string"},
      {std::string("{\"Name\":\"w\0b\"}", 15),
       "line 1, column 11: syntax error while parsing value - invalid string: control character U+0000 (NUL) must be "
       "escaped to \\u0000; last read: '\"w<U+0000>'"},
      // Long runs are read in part; the place is still the document's own.
      {"[" + std::string(100000, '\n') + "1,]",
       "line 100001, column 3: syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal"},
      {"[\"" + std::string(100000, 'x') + "\", 1]", nullptr},
  };
  for (const Case& c : cases) {
    // Cut to 80 bytes, so that a failure in a case of 100000 characters stays readable.
    SCOPED_TRACE(c.document.substr(0, 80));
    const auto fault = jsonFault(c.document);
    if (c.fault == nullptr) {
      // The streamed reason is evaluated only when the expectation fails, which is when a fault
      // exists to dereference.
      EXPECT_FALSE(fault) << fault->reason;
    } else {
      // Leaves the test here if there is no fault, since the next line dereferences it.
      ASSERT_TRUE(fault);
      EXPECT_EQ(text(*fault), c.fault);
    }
  }
}
