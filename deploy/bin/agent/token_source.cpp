// SPDX-License-Identifier: Apache-2.0
#include "agent/token_source.h"

#include <string_view>
#include <utility>

#include "base/one_line.h"
#include "base/read_file.h"

namespace {

// Reads the token from its file, trimmed and checked, and on a refresh replaces the stored one
// only after a read that succeeded.
constexpr size_t kTokenFileLimit = 64 * 1024;

}  // namespace

std::expected<std::string, std::string> readTokenFile(const std::string& path, bool atOnce) {
  const auto content = readSettingFile("API_REGISTRY_TOKEN_FILE", path, kTokenFileLimit, atOnce);
  if (!content) return std::unexpected(content.error());
  constexpr std::string_view blanks = " \t\r\n\v\f";
  std::string_view text = content->view();
  // Editors on some systems start a UTF-8 file with a byte order mark: it is
  // no part of the token.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  const size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return std::unexpected("API_REGISTRY_TOKEN_FILE: " + path + " holds no token");
  // A non-blank was found, so the last one exists too: in " ab\n" begin is 1 and the last is 2,
  // which gives a length of 2.
  std::string token(text.substr(begin, text.find_last_not_of(blanks) - begin + 1));
  // Checked after the trim: the file's final newline passes, one inside the token does not.
  if (holdsControl(token))
    return std::unexpected("API_REGISTRY_TOKEN_FILE: the token in " + path +
                           " holds a line break or another control character");
  return token;
}

TokenSource::TokenSource(std::string token, std::string file, Secrets& secrets)
    : token_(std::move(token)), file_(std::move(file)), secrets_(secrets) {}

std::optional<std::string> TokenSource::refresh() {
  if (!rotating_ || file_.empty()) return std::nullopt;
  auto token = readTokenFile(file_, true);
  if (!token) {
    // Only the first of consecutive failures returns a line; a good read rearms it.
    if (failing_) return std::nullopt;
    failing_ = true;
    return token.error() + "; the token read last is used";
  }
  failing_ = false;
  if (*token != token_) {
    // Must come before the move, while the old and the new token are both still intact.
    secrets_.rotate(token_, *token);
    token_ = std::move(*token);
  }
  return std::nullopt;
}
