// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// Every secret of the run: the token and the passwords that the settings
/// carry. The log masks them in every line it writes; texts taken from the
/// agent are masked before they are cut, so that no part of one shows.
class Secrets {
 public:
  Secrets() = default;

  /// A secret learnt later in the run, such as the token of a file.
  void add(std::string secret);
  /// A token that replaces `previous` (a rotated token file's): both are
  /// masked from then on, and any token that came before them no longer,
  /// so that a run that rotates for months keeps two tokens' forms.
  void rotate(std::string_view previous, std::string next);
  /// The password of a setting's userinfo (API_REGISTRY_ADDR's
  /// "ops:pw@registry", a proxy URL's), found by its place as
  /// settingPassword finds it: also as the URL parser decodes it, and as the
  /// Basic credentials that carry the pair to the agent or the proxy.
  void addSettingPassword(std::string_view setting);
  /// A text that shows the settings in their own places, such as the
  /// endpoint as logged, whose password is masked by its place: a secret's
  /// text wholly inside it (a token that is also the agent's host name) is
  /// left as it is.
  void allow(std::string text);

  /// `text` with every secret replaced by "***": as it is, percent-encoded
  /// (either hex case), JSON-escaped, or escaped as the log writes it. Overlapping ones go as one. A secret
  /// shorter than a real credential ("1", "dev") is masked only where it
  /// stands as a word of its own, so that it cannot garble the rest of a line.
  [[nodiscard]] std::string mask(std::string_view text) const;
  /// `text` as a JSON string (jsonString), masked before it is encoded and
  /// again as encoded, where an escape may spell a secret: each time by
  /// whole characters, so that no mask cuts an escape or a quote and the
  /// string stays valid JSON whatever the secrets hold.
  [[nodiscard]] std::string maskedJsonString(std::string_view text) const;
  /// `text`, masked, of which only a start could be read or shown: the end
  /// of such a start may be the first bytes of a secret, and those go too.
  [[nodiscard]] std::string maskStart(std::string_view text) const;
  /// The start of `text` that a line shows: at most `bytes` of it, in whole
  /// UTF-8 characters, masked, and "..." where it was cut.
  [[nodiscard]] std::string excerpt(std::string_view text, size_t bytes) const;
  /// Whether bytes `begin` to `end` of `text` touch a secret.
  [[nodiscard]] bool touches(std::string_view text, size_t begin, size_t end) const;

 private:
  struct Form {
    std::string text;
    bool short_;  ///< of a secret too short to mask inside a word
  };
  void addForms(const std::string& secret);
  [[nodiscard]] std::vector<std::pair<size_t, size_t>> matches(std::string_view text) const;

  std::vector<std::string> secrets_;
  std::vector<std::string> rotated_;  ///< the previous token and the current one
  std::vector<Form> forms_;
  std::vector<std::string> allowed_;
};

/// The password that a setting holds as the user wrote it: in `addr`
/// ("ops:pw@registry") or a proxy URL ("http://u:pw@proxy:3128"), the text
/// between the first ':' of the userinfo and the last '@' before the host,
/// whatever a URL parser would make of a '/', '?' or '#' in it. Empty when
/// there is none.
[[nodiscard]] std::string settingPassword(std::string_view value);

/// `url` with the password of its userinfo, found by its place in the URL,
/// replaced by "***".
[[nodiscard]] std::string redactUrl(std::string_view url);
