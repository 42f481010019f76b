// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// The exchange's bounds. Every text that names one is built from it in
// agent/causes.cpp.
inline constexpr std::chrono::milliseconds kConnectTimeout{30'000};  // the agent's name lookup included
inline constexpr std::chrono::seconds kTlsHandshakeTimeout{10};
inline constexpr std::chrono::seconds kExchangeTimeout{60};  // first connection attempt to final head, all redirects
inline constexpr std::chrono::seconds kErrorBodyWait{2};     // for the start of a refusal's explanation
inline constexpr int kMaxRedirects = 10;

/// The most of an error answer's body that is read, and then shown.
inline constexpr size_t kErrorBodyBytes = 512;
inline constexpr size_t kErrorExcerptBytes = 200;
/// The most of a 2xx answer read whole (the watch's look) that is kept: an
/// answer that streams past it is one that cannot be used.
inline constexpr size_t kAnswerBodyBytes = 1 << 20;
/// The most of the JSON parser's reason that a line shows: it may quote a long token.
inline constexpr size_t kJsonReasonBytes = 160;
/// The most of a redirect's target that a line shows.
inline constexpr size_t kAgentUrlBytes = 400;
/// The most of a template's fault (the parser's reason, a member's name)
/// that a line shows.
inline constexpr size_t kTemplateFaultBytes = 400;

/// The longest URL that a request can carry: libcurl builds a request's
/// head in a buffer of 1 MiB, which must also hold the headers (a token of
/// up to 64 KiB among them).
inline constexpr size_t kLongestUrl = 960'000;
/// The failure for an endpoint that libcurl would not take.
[[nodiscard]] inline std::string endpointTooLong() {
  return "the service ID, namespace and partition make a deregistration endpoint longer than the " +
         std::to_string(kLongestUrl) + " bytes of a URL that libcurl can send";
}
