// SPDX-License-Identifier: Apache-2.0
#include "document/json_document.h"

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

namespace {

std::string text(const JsonFault& fault) {
  return "line " + std::to_string(fault.at.line) + ", column " + std::to_string(fault.at.column) + ": " + fault.reason;
}

}  // namespace

TEST(JsonFault, WhereAndWhyOrNothing) {
  struct Case {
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
      // Ill-formed text in a string is U+FFFD to the agent; outside one it is no JSON.
      {"{\"a\":\"\xff\"}", nullptr},
      {"{\"a\":\xff}", "line 1, column 6: syntax error while parsing value - invalid literal; last read: '\"a\":\xff'"},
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
    SCOPED_TRACE(c.document.substr(0, 80));
    const auto fault = jsonFault(c.document);
    if (c.fault == nullptr) {
      EXPECT_FALSE(fault) << fault->reason;
    } else {
      ASSERT_TRUE(fault);
      EXPECT_EQ(text(*fault), c.fault);
    }
  }
}

// The service is taken as the agent reads the registration: top-level
// members in any letter case, the last of a repeated one, ID before Name.
TEST(ServiceIdentity, IdElseNameAsTheAgentReadsThem) {
  struct Case {
    std::string document;
    const char* id;  // nullptr: `problem`
    const char* problem;
  };
  const Case cases[] = {
      {R"({"ID": "web-1", "Name": "web"})", "web-1", nullptr},
      {R"({"Name": "web"})", "web", nullptr},
      {R"({"ID": null, "Name": "web"})", "web", nullptr},
      {R"({"ID": "", "Name": "web"})", "web", nullptr},
      {R"({"id": "lower", "Name": "web"})", "lower", nullptr},
      {R"({"ID": "first", "iD": "last"})", "last", nullptr},
      {R"({"Check": {"ID": "inner"}, "Name": "web", "Port": 1e400})", "web", nullptr},
      {R"({"ID": "web\/1 \u00e9"})", "web/1 \xc3\xa9", nullptr},
      {R"({"Port": 8080})", nullptr, "the document names no service: it has no \"ID\" and no \"Name\""},
      {R"({"ID": 7})", nullptr, "the document's \"ID\" is not a string"},
      {R"({"name": ["web"]})", nullptr, "the document's \"name\" is not a string"},
      {R"(["web"])", nullptr, "the document is not a JSON object"},
      {R"("web")", nullptr, "the document is not a JSON object"},
      {R"({"ID": ".."})", nullptr, "the service ID \"..\" cannot be a segment of the endpoint's path"},
      {R"({"ID": "."})", nullptr, "the service ID \".\" cannot be a segment of the endpoint's path"},
      {"{\"ID\": \"web\",}", nullptr,
       "the document is not valid JSON at line 1, column 14: syntax error while parsing object key - unexpected '}'; "
       "expected string literal"},
      // As the agent's decoder reads them: a null leaves a member as it was,
      // keys fold as Unicode folds them, and only the first value counts.
      {R"({"ID": "web-1", "Name": "web", "ID": null})", "web-1", nullptr},
      {R"({"id": "web", "ID": null, "Name": "nm"})", "web", nullptr},
      {R"({"ID": "x"}garbage)", "x", nullptr},
      {R"({"ID": "x"} {"ID": "y"})", "x", nullptr},
      {"{\"ID\": \"x\"}\n\0", "x", nullptr},
      {"\xef\xbb\xbf{\"ID\": \"x\"}", nullptr,
       "the document starts with a UTF-8 byte order mark, which the agent cannot decode: save the template without "
       "it"},
      {"service {\n  name = \"web\"\n}\n", nullptr,
       "the document is not valid JSON at line 1, column 1: syntax error while parsing value - invalid literal; last "
       "read: 's'; it is written in the agent's configuration-file language, and the API takes JSON: write the "
       "service as a JSON object"},
      {R"({"ID": "a\"b"})", nullptr, nullptr},
      // Ill-formed text, which the agent reads as U+FFFD, byte by byte and
      // escape by escape: a Latin-1 file, a cut or overlong sequence, an
      // encoded surrogate, a lone surrogate escape of either half.
      {"{\"ID\": \"M\xfcller\", \"Meta\": {\"o\": \"\xe9t\xe9\"}}", "M\xef\xbf\xbdller", nullptr},
      {"{\"ID\": \"a\xe2\x82"
       "b\xc0\xaf"
       "c\"}",
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b\xef\xbf\xbd\xef\xbf\xbd"
       "c",
       nullptr},
      {"{\"ID\": \"s\xed\xa0\x80\"}", "s\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", nullptr},
      {R"({"ID": "web-\udc00"})", "web-\xef\xbf\xbd", nullptr},
      {R"({"ID": "a\ud800b"})",
       "a\xef\xbf\xbd"
       "b",
       nullptr},
      {R"({"ID": "\ud800\u0041\ud83d\ude00"})",
       "\xef\xbf\xbd"
       "A\xf0\x9f\x98\x80",
       nullptr},
      {R"({"ID": "\ud800\ud83d\ude00"})", "\xef\xbf\xbd\xf0\x9f\x98\x80", nullptr},
      {"{\"I\xfc\": \"x\", \"Name\": \"web\"}", "web", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const auto service = serviceIdentity(c.document, Secrets());
    if (c.id == nullptr && c.problem == nullptr) continue;
    if (c.id != nullptr) {
      ASSERT_TRUE(service) << service.error();
      EXPECT_EQ(service->id, c.id);
    } else {
      ASSERT_FALSE(service) << service->id;
      EXPECT_EQ(service.error(), c.problem);
    }
  }
  const auto scoped = serviceIdentity(R"({"Name": "web", "Namespace": "team a", "PARTITION": "p&1"})", Secrets());
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->ns, "team a");
  EXPECT_EQ(scoped->partition, "p&1");
  // The long s folds to s.
  const auto folded = serviceIdentity("{\"ID\": \"web\", \"Name\xc5\xbfpace\": \"team-a\"}", Secrets());
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->ns, "team-a");
}

// An ID longer than any URL libcurl takes is refused as such, without being
// held whole; one just within is read whole.
TEST(ServiceIdentity, AnIdTooLongForAnyEndpoint) {
  std::string e;
  for (int i = 0; i < 4'100'000; ++i) e += "\xc3\xa9";
  const auto tooLong = serviceIdentity("{\"ID\": \"" + e + "\"}", Secrets());
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error(),
            "the service ID, namespace and partition make a deregistration endpoint longer than the 960000 bytes of "
            "a URL that libcurl can send");
  // A cut never splits an escape or a surrogate pair: the string still parses.
  const std::string escapes(959'998, 'a');
  const auto cutEscape =
      serviceIdentity("{\"Name\": \"web\", \"Partition\": \"" + escapes + "\\ud83d\\ude00\\\"x\"}", Secrets());
  ASSERT_FALSE(cutEscape);
  EXPECT_NE(cutEscape.error().find("deregistration endpoint longer"), std::string::npos) << cutEscape.error();
  const std::string within(500'000, 'w');
  const auto read = serviceIdentity("{\"ID\": \"" + within + "\"}", Secrets());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, within);
}

// The checks that a heartbeat passes, named as the agent names them.
TEST(TtlChecks, AsTheAgentNamesThem) {
  const auto ids = [](std::string_view document) {
    std::vector<std::string> out;
    for (const TtlCheck& check : ttlChecks(document, "web-1")) out.push_back(check.id + " " + check.ttl);
    return out;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids(R"({"Name": "web", "Check": {"TTL": "10s"}})"), Ids{"service:web-1 10s"});
  EXPECT_EQ(ids(R"({"check": {"ttl": "10s"}, "CHECKS": [{"HTTP": "h"}, {"TTL": "5s", "CheckID": "b"}]})"),
            (Ids{"service:web-1:1 10s", "b 5s"}));
  // An empty "Check" is none; a null TTL or ID leaves it unset; the last
  // of a repeated member counts; only the first JSON value is read.
  EXPECT_EQ(ids(R"({"Check": {}, "Checks": [{"TTL": "5s", "ID": null}, {"TTL": null}]} {"Check": {"TTL": "1s"}})"),
            (Ids{"service:web-1:1 5s"}));
  EXPECT_EQ(ids(R"({"Checks": [{"TTL": "5s", "ttl": "7s", "ID": "a", "CheckID": "c"}]})"), Ids{"c 7s"});
  EXPECT_EQ(ids(R"({"Checks": "none"})"), Ids{});
  EXPECT_EQ(ids("not json"), Ids{});
}
