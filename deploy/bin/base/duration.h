// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

/// The longest wait: far beyond any deployment step, and far within what
/// the clock can count.
inline constexpr std::chrono::milliseconds kLongestWait{7LL * 24 * 3600 * 1000};
/// The longest bound on a stop's requests.
inline constexpr std::chrono::milliseconds kLongestStopTimeout{60'000};

/// A duration setting: one or more decimal numbers, each with a unit (ms,
/// s, m, h), as in "30s", "1m30s" or "1.5s"; "0" and "" are none. Anything
/// else, or more than `longest`, is a failure text naming `variable`; past
/// `longest`, `tooLong` when it is given.
[[nodiscard]] std::expected<std::chrono::milliseconds, std::string> parseDuration(std::string_view variable,
                                                                                  std::string_view text,
                                                                                  std::chrono::milliseconds longest,
                                                                                  std::string_view tooLong = {});

/// A duration as the agent reads one (a check's TTL): the same, with the
/// agent's shorter units too (ns, us, µs); a positive one shorter than a
/// millisecond is one.
[[nodiscard]] std::expected<std::chrono::milliseconds, std::string> parseAgentDuration(
    std::string_view variable, std::string_view text, std::chrono::milliseconds longest, std::string_view tooLong = {});

/// API_REGISTRY_WAIT: how long to try again while the agent is not ready;
/// none means a single attempt. At most 7 days (168h).
[[nodiscard]] std::expected<std::chrono::milliseconds, std::string> parseWait(std::string_view text);

// Durations in lines have one form, the one that the settings take: a
// number and its unit with no blank between, "500ms", "2s", "1.5s", "90s",
// and whole hours as "56h".

/// A duration as a line shows it, to a tenth of a second: the form for
/// pauses drawn at random and times measured, "6.2s".
[[nodiscard]] std::string pauseText(std::chrono::milliseconds pause);

/// The same form, to the millisecond, for a value that the settings or the
/// agent's units gave exactly: "3.333s".
[[nodiscard]] std::string durationText(std::chrono::milliseconds duration);

/// A duration as the agent's query syntax reads it (a look's wait=): whole
/// seconds or milliseconds, "300s", "3333ms".
[[nodiscard]] std::string agentWaitText(std::chrono::milliseconds wait);
