// SPDX-License-Identifier: Apache-2.0
#include "service_id.h"

#include <gtest/gtest.h>

#include <string>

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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const auto service = serviceIdentity(c.document);
    if (c.id == nullptr && c.problem == nullptr) continue;
    if (c.id != nullptr) {
      ASSERT_TRUE(service) << service.error();
      EXPECT_EQ(service->id, c.id);
    } else {
      ASSERT_FALSE(service) << service->id;
      EXPECT_EQ(service.error(), c.problem);
    }
  }
  const auto scoped = serviceIdentity(R"({"Name": "web", "Namespace": "team a", "PARTITION": "p&1"})");
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->ns, "team a");
  EXPECT_EQ(scoped->partition, "p&1");
  // The long s folds to s.
  const auto folded = serviceIdentity("{\"ID\": \"web\", \"Name\xc5\xbfpace\": \"team-a\"}");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->ns, "team-a");
}

// An ID longer than any URL libcurl takes is refused as such, without being
// held whole; one just within is read whole.
TEST(ServiceIdentity, AnIdTooLongForAnyEndpoint) {
  std::string e;
  for (int i = 0; i < 4'100'000; ++i) e += "\xc3\xa9";
  const auto tooLong = serviceIdentity("{\"ID\": \"" + e + "\"}");
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error(),
            "the service ID, namespace and partition make a deregistration endpoint longer than the 960000 bytes of "
            "a URL that libcurl can send");
  // A cut never splits an escape or a surrogate pair: the string still parses.
  const std::string escapes(959'998, 'a');
  const auto cutEscape = serviceIdentity("{\"Name\": \"web\", \"Partition\": \"" + escapes + "\\ud83d\\ude00\\\"x\"}");
  ASSERT_FALSE(cutEscape);
  EXPECT_NE(cutEscape.error().find("deregistration endpoint longer"), std::string::npos) << cutEscape.error();
  const std::string within(500'000, 'w');
  const auto read = serviceIdentity("{\"ID\": \"" + within + "\"}");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, within);
}

TEST(PathSegment, EscapesAllThatIsNotAPathCharacter) {
  EXPECT_EQ(pathSegment("web-1.a_b~c"), "web-1.a_b~c");
  EXPECT_EQ(pathSegment("a/b?c#d%e f"), "a%2Fb%3Fc%23d%25e%20f");
  EXPECT_EQ(pathSegment("caf\xc3\xa9:8080@x"), "caf%C3%A9:8080@x");
  EXPECT_EQ(queryValue("team a&b=c"), "team%20a%26b%3Dc");
}
