// SPDX-License-Identifier: Apache-2.0
// --dry-run: every step of a run that needs no agent, then what would be
// sent, on standard output, instead of sending it.
#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>

#include "bounds.h"
#include "commands.h"
#include "delivery.h"
#include "url.h"

namespace {

void writeOut(std::string_view text) {
  for (size_t written = 0; written < text.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
}

}  // namespace

int dryRun(Command command, Run& run, Secrets& secrets, const Log& log) {
  if (curl_global_init(CURL_GLOBAL_SSL) != CURLE_OK) log.fatal("cannot initialise libcurl");
  const bool deregistration = command == Command::kDeregister;
  auto url =
      agentEndpoint(run.agent, deregistration ? deregistrationTarget(run.service) : registrationTarget(), secrets);
  if (!url) log.fatal(url.error());
  // The files that a real run reads before its first attempt, with the
  // same lines where one cannot be used.
  if (const auto files = loadClientFiles(run.client); !files) {
    const std::string text = sendFailureText(Request{url->url, Bytes()}, files.error());
    log.line(text);
    log.fatal(text);
  }
  // What the agent would refuse at once, before anything is shown.
  if (!deregistration)
    if (const auto problem = registrationProblem(run.document.view(), secrets))
      log.fatal(run.templatePath + ": " + secrets.excerpt(*problem, kTemplateFaultBytes));

  if (deregistration)
    writeOut(url->url + "\n");
  else
    writeOut(run.document.view());
  log.line("Would PUT " + std::to_string(run.document.size()) + " bytes to " +
           quotedEndpoint(url->url, run.agent.addr));
  return 0;
}
