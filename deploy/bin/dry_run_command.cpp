// SPDX-License-Identifier: Apache-2.0
// --dry-run: every step of a run that needs no agent, then what would be
// sent, on standard output, instead of sending it.
#include <vector>

#include "bounds.h"
#include "commands.h"
#include "delivery.h"
#include "process.h"
#include "secrets.h"
#include "url.h"

int dryRun(Command command, Run& run, Secrets& secrets, const Log& log) {
  const bool deregistration = command == Command::kDeregister;
  // The requests in the order that a run sends them: at a stop, the
  // maintenance request first when it is on.
  std::vector<Endpoint> requests;
  if (deregistration) {
    auto endpoints = stopEndpoints(run, secrets);
    if (!endpoints) log.fatal(endpoints.error());
    if (endpoints->maintenance) requests.push_back(std::move(*endpoints->maintenance));
    requests.push_back(std::move(endpoints->deregistration));
  } else {
    auto url = agentEndpoint(run.agent, registrationTarget(), secrets);
    if (!url) log.fatal(url.error());
    requests.push_back(std::move(*url));
  }
  // The files that a real run reads before its first attempt, with the
  // same lines where one cannot be used.
  if (const auto files = loadClientFiles(run.client); !files) {
    log.fatalTwice(sendFailureText(Request{requests.front().url, Bytes()}, files.error()));
  }
  // What the agent would refuse at once, before anything is shown.
  if (!deregistration)
    if (const auto problem = registrationProblem(run.document.view(), secrets))
      log.fatal(run.templatePath + ": " + secrets.excerpt(*problem, kTemplateFaultBytes));

  for (const Endpoint& request : requests) {
    // Standard output is no place for a password either: masked by its
    // place, as every line masks it.
    const bool redact = !settingPassword(run.agent.addr).empty();
    const auto written = deregistration ? writeOutput((redact ? redactUrl(request.url) : request.url) + "\n")
                                        : writeOutput(run.document.view());
    if (!written) log.fatal(written.error());
    log.line("Would PUT " + std::to_string(deregistration ? 0 : run.document.size()) + " bytes to " +
             quotedEndpoint(request.url, run.agent.addr));
  }
  return 0;
}
