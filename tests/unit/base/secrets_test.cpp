// SPDX-License-Identifier: Apache-2.0
#include "base/secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "secrets_of.h"

TEST(MaskSecrets, EveryOccurrenceOfARealSecretAndShortOnesOnlyAlone) {
  struct Case {
    const char* text;
    std::vector<std::string> secrets;
    const char* masked;
  };
  const Case cases[] = {
      {"Put \"https://u:***@h\": 6f2b9c1e-d4a8 and tok",
       {"6f2b9c1e-d4a8", "tok", ""},
       "Put \"https://u:***@h\": *** and ***"},
      {"nothing secret", {}, "nothing secret"},
      {"xx6f2b9c1e-d4a8yy", {"6f2b9c1e-d4a8"}, "xx***yy"},  // a real secret wherever it stands
      {"6f2b9c1e6f2b9c1e", {"6f2b9c1e"}, "******"},
      // A short or common secret leaves the rest of the line readable.
      {"Put \"https://registry:8501/v1\": status 401", {"1"}, "Put \"https://registry:8501/v1\": status 401"},
      {"token 1 was refused; 1", {"1"}, "token *** was refused; ***"},
      {"user dev, develop", {"dev"}, "user ***, develop"},
      {"a/b@registry", {"a/b"}, "***@registry"},
      // Overlapping secrets go as one, none of either left.
      {"pw AAAAAAAAXXBBBBBBBBCC end", {"AAAAAAAAXX", "XXBBBBBBBBCC"}, "pw *** end"},
      // The forms in which a JSON encoder writes a secret.
      {R"({"error":"token 6f2b\"9c\\1e-d4a8 unknown"})", {"6f2b\"9c\\1e-d4a8"}, R"({"error":"token *** unknown"})"},
      {R"(token a\u0026b-6f2b9c1e)", {"a&b-6f2b9c1e"}, "token ***"},
      {R"(token a\/b-6f2b9c1e)", {"a/b-6f2b9c1e"}, "token ***"},
      // And as the log writes it: escaping a separator must not make one.
      {"6f2b9c1e\\u2028d4a8",
       {"6f2b9c1e\xe2\x80\xa8"
        "d4a8"},
       "***"},
  };
  for (const Case& c : cases) EXPECT_EQ(secretsOf(c.secrets).mask(c.text), c.masked) << c.text;
}

// Every form in which the tool itself, or a peer from what the tool sent,
// gives a secret: percent-encoded in either case, a password as the URL
// parser decodes it, and the Basic credentials of the pair.
TEST(MaskSecrets, EveryFormTheToolGivesASecret) {
  Secrets token = secretsOf({"b64/Tok+en=Secret123"});
  EXPECT_EQ(token.mask("next=%2Fv1&token=b64%2FTok%2Ben%3DSecret123"), "next=%2Fv1&token=***");
  EXPECT_EQ(token.mask("token=b64%2ftok%2ben%3dsecret123"), "token=b64%2ftok%2ben%3dsecret123");
  EXPECT_EQ(token.mask("token=b64%2fTok%2ben%3dSecret123"), "token=***");

  Secrets pair;
  pair.addSettingPassword("ops:S3cretPassw0rd@registry");
  EXPECT_EQ(pair.mask("Authorization: Basic b3BzOlMzY3JldFBhc3N3MHJk"), "Authorization: Basic ***");
  Secrets encoded;
  encoded.addSettingPassword("http://ops:Pa%24%24w0rd-long@proxy:3128");
  EXPECT_EQ(encoded.mask("pw Pa$$w0rd-long, written Pa%24%24w0rd-long"), "pw ***, written ***");
  // "ops:Pa$$w0rd-long", padded and not, as base64 and JSON-escaped.
  EXPECT_EQ(encoded.mask("Basic b3BzOlBhJCR3MHJkLWxvbmc="), "Basic ***");
  EXPECT_EQ(encoded.mask("\"b3BzOlBhJCR3MHJkLWxvbmc\""), "\"***\"");
  // A password that ends in an escape, decoded to its end.
  Secrets ending;
  ending.addSettingPassword("ops:Secret-pass%21@registry");
  EXPECT_EQ(ending.mask("pw Secret-pass! and Secret-pass%21"), "pw *** and ***");
  Secrets none;
  none.addSettingPassword("ops:@registry");
  EXPECT_EQ(none.mask("ops: b3BzOg=="), "ops: b3BzOg==");
}

// A token that is also a word of the endpoint (its host, say) is the
// endpoint's own text there, and a secret everywhere else.
TEST(MaskSecrets, AllowedTextKeepsTheSettingsInTheirPlaces) {
  Secrets secrets = secretsOf({"registry"});
  secrets.allow("\"https://registry:8501/v1/agent/service/register\"");
  EXPECT_EQ(secrets.mask("Put \"https://registry:8501/v1/agent/service/register\": token registry refused"),
            "Put \"https://registry:8501/v1/agent/service/register\": token *** refused");
  EXPECT_EQ(secrets.mask("after a redirect to \"https://registry:9000/x\""),
            "after a redirect to \"https://***:9000/x\"");
}

// A refusal or hint of which only a start was read: the piece of a secret
// at its end goes too, wherever the cut fell.
TEST(MaskStart, DropsTheStartOfASecretAtTheCut) {
  const std::string token = "6f2b9c1e-5d4a-4c3b-9a8e-1f2d3c4b5a69";
  struct Case {
    std::string text;
    std::string masked;
  };
  const Case cases[] = {
      {"refused for token " + token.substr(0, 16), "refused for token "},
      {std::string(480, ' ') + token.substr(0, 32), std::string(480, ' ')},
      {"ends with " + token.substr(0, 1), "ends with "},
      // All but its last byte: the longest start that is not the whole.
      {"cut at " + token.substr(0, token.size() - 1), "cut at "},
      {"whole " + token + " then " + token.substr(0, 5), "whole *** then "},
      {"no secret at the end", "no secret at the end"},
  };
  const Secrets secrets = secretsOf({token, "pw-of-the-proxy"});
  for (const Case& c : cases) EXPECT_EQ(secrets.maskStart(c.text), c.masked) << c.text;
  // A short secret is one only as a word of its own, at the cut as anywhere.
  const Secrets dev = secretsOf({"dev"});
  EXPECT_EQ(dev.maskStart("a bad"), "a bad");
  EXPECT_EQ(dev.maskStart("user d"), "user ");
}

TEST(Touches, WhetherARangeMeetsASecret) {
  const Secrets secrets = secretsOf({"ab%zzcd"});
  const std::string url = "https://ops:ab%zzcd@registry:8501/x%zz";
  EXPECT_TRUE(secrets.touches(url, url.find('%'), url.find('%') + 3));
  EXPECT_FALSE(secrets.touches(url, url.rfind('%'), url.rfind('%') + 3));
  EXPECT_FALSE(Secrets().touches(url, 0, url.size()));
}

TEST(RedactUrl, PasswordIsRedactedByItsPlaceInTheUrl) {
  struct Case {
    const char* url;
    const char* redacted;
  };
  const Case cases[] = {
      {"https://registry:8501/v1", "https://registry:8501/v1"},
      {"https://ops:s3cret@registry:8501/v1", "https://ops:***@registry:8501/v1"},
      {"https://ops:1@registry:8501/v1", "https://ops:***@registry:8501/v1"},
      {"https://ops@registry:8501/v1", "https://ops@registry:8501/v1"},
      {"https://ops:p@ss@registry:8501/v1?next=a@b", "https://ops:***@registry:8501/v1?next=a@b"},
      {"user:pw@proxy:3128", "user:***@proxy:3128"},
      {"http://user:pw@proxy:3128", "http://user:***@proxy:3128"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redactUrl(c.url), c.redacted) << c.url;
}

// The secret as the user wrote it, whatever a URL parser makes of it.
TEST(SettingPassword, BetweenTheFirstColonAndTheLastAt) {
  struct Case {
    const char* value;
    const char* password;
  };
  const Case cases[] = {
      {"registry", ""},
      {"ops@registry", ""},
      {"ops:s3cret@registry", "s3cret"},
      {"ops:Zm9v/YmFy@registry", "Zm9v/YmFy"},
      {"ops:a?b#c@registry", "a?b#c"},
      {"ops:p@ss@registry", "p@ss"},
      {"ops:pw:with:colons@registry", "pw:with:colons"},
      {"http://proxy:3128", ""},
      {"http://u:Zm9v/YmFy@proxy:3128", "Zm9v/YmFy"},
      {"u:pw@proxy:3128", "pw"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(settingPassword(c.value), c.password) << c.value;
}

TEST(Secrets, ARotatedTokenKeepsTheCurrentAndThePreviousOnly) {
  // The first token is the run's own; each rotation replaces the one before.
  Secrets secrets = secretsOf({"6f2b9c1e-fixed-4c3b-9a8f-7e6d5c4b3a21"});
  const auto token = [](int i) { return "0a1b2c3d-" + std::to_string(1000 + i) + "-4e5f-8a9b-0c1d2e3f4a5b"; };
  secrets.add(token(0));
  for (int i = 1; i <= 100; ++i) secrets.rotate(token(i - 1), token(i));
  EXPECT_EQ(secrets.mask(token(100) + " " + token(99) + " " + token(98) + " " + token(0)),
            "*** *** " + token(98) + " " + token(0));
  EXPECT_EQ(secrets.mask("6f2b9c1e-fixed-4c3b-9a8f-7e6d5c4b3a21"), "***");
  // Its other forms follow it.
  const std::string quoted = std::string("{\"t\":\"").append(token(100)).append("\"}");
  EXPECT_EQ(secrets.mask(quoted), "{\"t\":\"***\"}");
}
