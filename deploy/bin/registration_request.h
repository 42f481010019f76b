// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <expected>
#include <string>

#include "client_identity.h"
#include "outcome.h"
#include "read_file.h"
#include "secrets.h"
#include "settings.h"

/// A registration ready to send: an endpoint that parses, and the document.
struct Request {
  std::string url;
  Bytes body;
};

struct Response {
  long status = 0;
};

/// What every attempt shares, read once before the first.
struct Client {
  const ClientSettings& settings;
  const ClientIdentity* identity;  ///< nullptr: none is offered
  const Secrets& secrets;
};

/// The request, or `parse "URL": reason` when the endpoint does not parse.
/// No piece of a secret is quoted in the reason.
[[nodiscard]] std::expected<Request, std::string> buildRequest(std::string regUrl, Bytes strRegData,
                                                               const Secrets& secrets);

/// `Put "URL": cause`, the URL's password masked.
[[nodiscard]] std::string sendFailureText(const Request& request, std::string_view cause);

/// One PUT of the document, redirects followed, ending as soon as the final
/// answer's head arrives. Only a 2xx answer to the PUT is a response; every
/// other outcome is a failure.
[[nodiscard]] std::expected<Response, SendFailure> sendRequest(const Request& request, const Client& client);
