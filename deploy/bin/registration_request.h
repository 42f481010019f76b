// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "read_file.h"
#include "settings.h"

/// A registration ready to send: an endpoint that parses, and the document.
struct Request {
  std::string url;
  Bytes body;
};

struct Response {
  long status = 0;
};

/// Why a registration was not delivered: the failure text `Put "URL": cause`,
/// whether the agent may just not be ready yet, and the pause it asked for.
struct SendFailure {
  std::string text;
  bool transient = false;
  std::optional<std::chrono::seconds> retryAfter;
};

/// The request, or `parse "URL": reason` when the endpoint does not parse.
/// `secrets` are kept out of the reason.
[[nodiscard]] std::expected<Request, std::string> buildRequest(std::string regUrl, Bytes strRegData,
                                                               const std::vector<std::string>& secrets = {});

/// One PUT of the document, redirects followed, ending as soon as the final
/// answer's head arrives. Only a 2xx answer to the PUT is a response; every
/// other outcome is a failure.
[[nodiscard]] std::expected<Response, SendFailure> sendRequest(const Request& request, const ClientSettings& settings);
