// SPDX-License-Identifier: Apache-2.0
// A registration: the document PUT to the registration endpoint.

#include "commands/commands.h"
#include "commands/delivery.h"

// Resolves the endpoint first, so that a failure there ends the run before anything is sent, then
// has deliver send the document, which is moved out of `run` and cannot be sent from it again.
int registerService(Run& run, Secrets& secrets, const Log& log) {
  auto url = agentEndpoint(run.agent, registrationTarget(), secrets);
  if (!url) return log.failRun(url.error());
  const Request request{.url = std::move(url->url), .body = std::move(run.document), .target = std::move(url->target)};
  ClientSource source(run.client, secrets);
  const auto response = deliver(request, source, {.wait = run.wait}, log, run.warnings);
  if (!response) return log.failRunTwice(response.error().text);
  log.line("Successfully registered");
  return 0;
}
