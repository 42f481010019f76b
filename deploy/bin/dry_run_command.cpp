// SPDX-License-Identifier: Apache-2.0
// --dry-run: every step of a run that needs no agent, then what would be
// sent, on standard output, instead of sending it.
#include <unistd.h>

#include "bounds.h"
#include "commands.h"
#include "delivery.h"
#include "process.h"
#include "url.h"

int dryRun(Command command, Run& run, Secrets& secrets, const Log& log) {
  const bool deregistration = command == Command::kDeregister;
  auto url =
      agentEndpoint(run.agent, deregistration ? deregistrationTarget(run.service) : registrationTarget(), secrets);
  if (!url) log.fatal(url.error());
  // The files that a real run reads before its first attempt, with the
  // same lines where one cannot be used.
  if (const auto files = loadClientFiles(run.client); !files) {
    log.fatalTwice(sendFailureText(Request{url->url, Bytes()}, files.error()));
  }
  // What the agent would refuse at once, before anything is shown.
  if (!deregistration)
    if (const auto problem = registrationProblem(run.document.view(), secrets))
      log.fatal(run.templatePath + ": " + secrets.excerpt(*problem, kTemplateFaultBytes));

  if (deregistration)
    writeFully(STDOUT_FILENO, url->url + "\n");
  else
    writeFully(STDOUT_FILENO, run.document.view());
  log.line("Would PUT " + std::to_string(run.document.size()) + " bytes to " +
           quotedEndpoint(url->url, run.agent.addr));
  return 0;
}
