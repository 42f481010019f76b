// SPDX-License-Identifier: Apache-2.0
#include "json_fault.h"

#include <gtest/gtest.h>

TEST(TextPosition, LinesAndCharactersFromOne) {
  struct Case {
    const char* text;
    size_t offset;
    size_t line;
    size_t column;
  };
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

TEST(JsonFault, WhereAndWhyOrNothing) {
  struct Case {
    const char* document;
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const auto fault = jsonFault(c.document);
    if (c.fault == nullptr) {
      EXPECT_FALSE(fault) << *fault;
    } else {
      ASSERT_TRUE(fault);
      EXPECT_EQ(*fault, c.fault);
    }
  }
}
