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
      {"{\"ID\": \"web\",}", nullptr,
       "the document is not valid JSON at line 1, column 14: syntax error while parsing object key - unexpected '}'; "
       "expected string literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const auto service = serviceIdentity(c.document);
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
}

TEST(PathSegment, EscapesAllThatIsNotAPathCharacter) {
  EXPECT_EQ(pathSegment("web-1.a_b~c"), "web-1.a_b~c");
  EXPECT_EQ(pathSegment("a/b?c#d%e f"), "a%2Fb%3Fc%23d%25e%20f");
  EXPECT_EQ(pathSegment("caf\xc3\xa9:8080@x"), "caf%C3%A9:8080@x");
  EXPECT_EQ(queryValue("team a&b=c"), "team%20a%26b%3Dc");
}
