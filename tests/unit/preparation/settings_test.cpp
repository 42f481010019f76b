// SPDX-License-Identifier: Apache-2.0
#include "preparation/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <vector>

#include "preparation/run.h"

// The test works on the process's own environment, so it unsets the variable first, in case the
// caller's shell exported one, and again at the end, so that no later test sees it.
TEST(Env, EmptyCountsAsUnsetAndValuesAreVerbatim) {
  ::unsetenv("REGISTER_TEST_VAR");
  EXPECT_EQ(env("REGISTER_TEST_VAR", "fallback"), "fallback");
  ::setenv("REGISTER_TEST_VAR", "", 1);
  // The variable now exists with an empty value, for which getenv returns a non-null pointer. A
  // lookup that tested for null alone would give "" here instead of the fallback.
  EXPECT_EQ(env("REGISTER_TEST_VAR", "fallback"), "fallback");
  ::setenv("REGISTER_TEST_VAR", " Agent.Example ", 1);
  // Neither trimmed nor lowercased: the blanks at both ends and the capitals come back as they
  // were set.
  EXPECT_EQ(env("REGISTER_TEST_VAR", "fallback"), " Agent.Example ");
  ::unsetenv("REGISTER_TEST_VAR");
}

// Each row fills five settings, and each refused row breaks one rule only, so the table does not
// depend on the order in which checkSettings applies its rules.
TEST(CheckSettings, TokenClientIdentityAndServerName) {
  struct Case {
    const char* token;
    const char* tokenFile;
    const char* certificate;
    const char* key;
    const char* serverName;
    const char* problem;  // nullptr: none
  };
  // Errors are compared whole, so these rows also hold that the message names the variable and
  // does not repeat the token.
  const char* const control = "API_REGISTRY_TOKEN holds a line break or another control character";
  const char* const badName =
      "API_REGISTRY_TLS_SERVER_NAME is not a host name: give the name alone, as the agent's certificate carries it "
      "(client.dc1.example), without scheme, port or blanks";
  // The edges are the rows to keep. C1 controls end at U+009F, bytes C2 9F, so C2 A0 just after
  // them passes. The longest name taken has three labels of 63 bytes, three dots and a label of
  // 61: 189 + 3 + 61 = 253. One byte more in the last label is refused.
  const Case cases[] = {
      {"", "", "", "", "", nullptr},
      {"b3f1-token", "", "/c.pem", "/k.pem", "client.dc1.example", nullptr},
      {"with blanks and symbols !@#", "", "", "", "", nullptr},
      {"line\nbreak", "", "", "", "", control},
      {"tab\t", "", "", "", "", control},
      {"del\x7f", "", "", "", "", control},
      {"next line \xc2\x85", "", "", "", "", control},    // C1 controls in UTF-8 too
      {"last C1 \xc2\x9f", "", "", "", "", control},      // to the range's end
      {"caf\xc3\xa9 \xc2\xa0", "", "", "", "", nullptr},  // but not other non-ASCII text
      {"t", "/run/secrets/token", "", "", "",
       "API_REGISTRY_TOKEN and API_REGISTRY_TOKEN_FILE are both set; set one of them"},
      {"", "", "/c.pem", "", "",
       "API_REGISTRY_CLIENT_CERT and API_REGISTRY_CLIENT_KEY must be set together; only API_REGISTRY_CLIENT_CERT is "
       "set"},
      {"", "", "", "/k.pem", "",
       "API_REGISTRY_CLIENT_CERT and API_REGISTRY_CLIENT_KEY must be set together; only API_REGISTRY_CLIENT_KEY is "
       "set"},
      {"", "", "", "", "localhost", nullptr},
      {"", "", "", "", "127.0.0.1", nullptr},
      {"", "", "", "", "https://client.dc1.example", badName},
      {"", "", "", "", "client.dc1.example:8501", badName},
      {"", "", "", "", "client dc1", badName},
      {"", "", "", "", "client\n", badName},
      {"", "", "", "", "client/path", badName},
      // Only host names: what a URL parser rejects or rewrites would move the connection.
      {"", "", "", "", "client.dc1.example.", nullptr},
      {"", "", "", "", "xn--bcher-kva.example", nullptr},
      {"", "", "", "", "client%2e.example", badName},
      {"", "", "", "", "*.dc1.example", badName},
      {"", "", "", "", "a!$&'()*+,;=b", badName},
      {"", "", "", "", "-client.example", badName},
      {"", "", "", "", "client..example", badName},
      {"", "", "", "", "under_score.example", badName},
      {"", "", "", "", "caf\xc3\xa9.example", badName},
      {"", "", "", "", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example", badName},
      {"", "", "", "",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa."
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa."
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa."
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       nullptr},  // 253 bytes
      {"", "", "", "",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa."
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa."
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa."
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       badName},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so that a token or certificate from one row cannot cause the next
    // row's result.
    ClientSettings settings;
    settings.token = c.token;
    settings.tokenFile = c.tokenFile;
    settings.clientCertificate = c.certificate;
    settings.clientKey = c.key;
    settings.tlsServerName = c.serverName;
    const auto checked = checkSettings(settings);
    SCOPED_TRACE(std::string(c.token) + " " + c.serverName);
    if (c.problem == nullptr) {
      // The message is built only when the expectation fails, so error() is not read from a
      // successful result.
      EXPECT_TRUE(checked) << checked.error();
    } else {
      // An assertion rather than an expectation, because error() below may be read only from a
      // failed result. It leaves the whole test, so later rows do not run.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.problem);
    }
  }
}

// A third of the shortest TTL, followed down to 100 ms: a tick of a second
// would let a TTL of a second lapse between passes.
TEST(HeartbeatInterval, AThirdOfTheShortestTtlDownTo100ms) {
  using std::chrono::milliseconds;
  struct Case {
    std::vector<milliseconds> ttls;
    milliseconds interval;
  };
  // With TTLs of 3000 and 9000 ms the shorter decides: 3000 / 3 = 1000. 1000 / 3 is cut to 333,
  // and 300 / 3 lands exactly on the 100 ms bound.
  const Case cases[] = {{{milliseconds(30'000)}, milliseconds(10'000)},
                        {{milliseconds(3000), milliseconds(9000)}, milliseconds(1000)},
                        {{milliseconds(1000)}, milliseconds(333)},
                        {{milliseconds(300)}, milliseconds(100)}};
  // Run needs its leading :: here, since the test body is a member of a class derived from
  // testing::Test, whose own Run would be found first.
  for (const Case& c : cases) {
    ::Run run;
    for (const milliseconds ttl : c.ttls) run.heartbeat.push_back({"check", ttl});
    // The failure message reads the first TTL, so a row needs at least one.
    EXPECT_EQ(heartbeatInterval(run), c.interval) << c.ttls.front().count();
  }
}

TEST(ParseWatchSettings, OnOffAndPoll) {
  struct Case {
    const char* value;
    bool on;
    bool poll;
  };
  // poll watches too: it only changes how.
  const Case cases[] = {{"", true, false}, {"1", true, false}, {"false", false, false}, {"poll", true, true}};
  // The other two arguments stay empty, so the first alone decides each result. An empty first
  // value turns the watch on; it takes an explicit "false" to turn it off.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto watch = parseWatchSettings(c.value, "", "");
    ASSERT_TRUE(watch.has_value());
    EXPECT_EQ(watch->on, c.on);
    EXPECT_EQ(watch->poll, c.poll);
  }
  // The word is matched exactly: capitals or a trailing blank make "poll" unknown, unlike the
  // signal names below, which are taken in any case.
  for (const char* value : {"yes", "POLL", "poll "}) {
    const auto watch = parseWatchSettings(value, "", "");
    ASSERT_FALSE(watch.has_value()) << value;
    // The refused value is quoted as given, so the trailing blank of "poll " shows inside the
    // quotes.
    EXPECT_EQ(watch.error(), "API_REGISTRY_WATCH is neither on, off nor poll: \"" + std::string(value) +
                                 "\"; give 1 or true, 0 or false, or poll");
  }
}

// The stop signals as an image names them: any case, with or without SIG,
// blanks or commas between, each once; nothing given is TERM and INT, and
// blanks or commas alone are refused.
TEST(ParseStopSignals, TakesTheFormsThatUsersWrite) {
  EXPECT_EQ(parseStopSignals("").value(), (StopSignals{SIGTERM, SIGINT}));
  // Comma, double blank and tab all separate. The second QUIT adds nothing to the first, which
  // leaves QUIT, TERM and INT.
  EXPECT_EQ(parseStopSignals("SIGQUIT,term  int\tQUIT").value(), (StopSignals{SIGQUIT, SIGTERM, SIGINT}));
  // A given list replaces the default: TERM and INT are not added to it.
  EXPECT_EQ(parseStopSignals("winch").value(), (StopSignals{SIGWINCH}));
  // A signal by either of its names.
  EXPECT_EQ(parseStopSignals("IO POLL sigio").value(), (StopSignals{SIGIO}));
  // KILL and STOP can be neither caught nor blocked, and CHLD reports the end of a child. CLD and
  // IOT are other names of CHLD and ABRT, so they must be refused alike. In "TERM 15" one word
  // that is not a name refuses the whole list, valid TERM included.
  for (const char* refused :
       {" , ", ",", " ", "KILL", "sigstop", "CHLD", "CLD", "IOT", "PIPE", "TTOU", "ABRT", "SIG", "TERM 15", "RTMIN"})
    EXPECT_FALSE(parseStopSignals(refused).has_value()) << refused;
}
