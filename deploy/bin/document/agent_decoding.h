// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The agent's decoder's own rules, where they differ from JSON's: how it
// matches keys, and what it reads in place of ill-formed text.

/// Whether key `name` matches the field `field` (given in lower case) as
/// the agent's decoder matches keys: by Unicode simple case folding, under
/// which only two characters outside ASCII fold to an ASCII letter, the
/// long s (U+017F) to s and the Kelvin sign (U+212A) to k.
[[nodiscard]] bool keyMatches(std::string_view name, std::string_view field);

/// `document` as the agent's decoder reads its strings, where that differs
/// from the bytes: each byte that starts no well-formed UTF-8 sequence, and
/// each \u escape of a surrogate that is not half of a pair, stands for
/// U+FFFD. Nothing when the document has none of these.
[[nodiscard]] std::optional<std::string> asTheAgentDecodes(std::string_view document);
