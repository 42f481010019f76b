// SPDX-License-Identifier: Apache-2.0
#include "agent/answers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

// 301 to 303 turn the next request into a GET, while 307 and 308 repeat the method.
TEST(RedirectMethod, ByStatus) {
  EXPECT_EQ(redirectMethod(301), RedirectMethod::kGet);
  EXPECT_EQ(redirectMethod(302), RedirectMethod::kGet);
  EXPECT_EQ(redirectMethod(303), RedirectMethod::kGet);
  EXPECT_EQ(redirectMethod(307), RedirectMethod::kSame);
  EXPECT_EQ(redirectMethod(308), RedirectMethod::kSame);
  // Being in the 3xx range is not enough: 300, 304 and 305 give kNone just as 200 and 400 do.
  for (const long status : {200L, 300L, 304L, 305L, 400L}) EXPECT_EQ(redirectMethod(status), RedirectMethod::kNone);
}

// Not every 5xx counts as busy: 501 is refused along with the 4xx statuses other than 429.
TEST(Refusal, BusyStatusesAndTheirPause) {
  for (const long status : {429L, 500L, 502L, 503L, 504L}) EXPECT_TRUE(agentBusy(status)) << status;
  for (const long status : {400L, 401L, 403L, 404L, 501L}) EXPECT_FALSE(agentBusy(status)) << status;
  struct Case {
    long status;
    const char* value;
    // Zero cannot stand for "none", since a Retry-After of "0" with 503 is a real pause of no
    // length.
    long long seconds;  // -1: none
  };
  // Only bare digits count: a fraction, a leading space or an HTTP date gives no pause, and so
  // does 86401, a second over a day. Status 500 yields none even with a valid "5", although
  // agentBusy accepts it.
  const Case cases[] = {
      {429, "1", 1},   {503, "120", 120},  {503, "0", 0},
      {500, "5", -1},  {429, "", -1},      {429, "1.5", -1},
      {429, " 2", -1}, {429, "86401", -1}, {503, "Wed, 21 Oct 2026 07:28:00 GMT", -1},
  };
  for (const Case& c : cases) {
    const auto pause = retryAfterSeconds(c.status, c.value);
    EXPECT_EQ(pause ? pause->count() : -1, c.seconds) << c.status << " " << c.value;
  }
}

TEST(Refusal, TheAgentsConnectionLimitByItsWordsAndItsPause) {
  const std::string words = "Your IP is issuing too many concurrent connections, please rate limit your calls\n";
  EXPECT_TRUE(agentAtConnectionLimit(429, words));
  EXPECT_FALSE(agentAtConnectionLimit(429, "rate limit exceeded"));
  EXPECT_FALSE(agentAtConnectionLimit(503, words));
  // From 5 s to 30 s, wherever the jitter puts it, and never outside.
  EXPECT_EQ(connectionLimitPause(0.0), std::chrono::seconds(5));
  EXPECT_EQ(connectionLimitPause(1.0), std::chrono::seconds(30));
  EXPECT_EQ(connectionLimitPause(0.5), std::chrono::milliseconds(17'500));
  EXPECT_EQ(connectionLimitPause(-1.0), std::chrono::seconds(5));
  EXPECT_EQ(connectionLimitPause(2.0), std::chrono::seconds(30));
}

// The quoted ID must match the one asked for, so a 404 page from something else, or a text naming
// web-2, does not count. The ID is compared in its quoted form: a"b matches a\"b in the body.
TEST(AgentKnowsNoSuchService, TheAgentsTextNamingTheId) {
  struct Case {
    const char* body;
    // False when the body was cut short. An ID without its closing quote then matches if it is the
    // start of the one asked for; a closing quote still ends it, so "web-1" is not taken for
    // web-12, and a body cut before the ID matches nothing.
    bool whole;
    const char* id;
    bool unknown;
  };
  const Case cases[] = {
      {"Unknown service ID \"web-1\". Ensure that the service ID is passed, not the service name.", true, "web-1",
       true},
      {"Unknown service {\"web-1\" {}}\n", true, "web-1", true},
      {"Unknown service ID \"a\\\"b\"", true, "a\"b", true},
      {"Unknown service ID \"web-2\"", true, "web-1", false},
      {"<html><body><h1>404 Not Found</h1></body></html>", true, "web-1", false},
      {"", true, "web-1", false},
      {"404 page not found", true, "web-1", false},
      // Cut in the ID: compared as far as it goes; an ID that Go quotes its own way.
      {"Unknown service ID \"xxxxxxxx", false, "xxxxxxxxxxxxxxxxx", true},
      {"Unknown service ID \"xxxxxxxy", false, "xxxxxxxxxxxxxxxxx", false},
      {"Unknown service ID \"web-1\". Ensure", false, "web-12", false},
      {"Unknown service ID", false, "web-1", false},
      {"Unknown service ID \"caf\xc3\xa9\"", true, "caf\xc3\xa9", true},
  };
  for (const Case& c : cases) EXPECT_EQ(agentKnowsNoSuchService(c.body, c.whole, c.id), c.unknown) << c.body;
}
