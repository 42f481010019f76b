// SPDX-License-Identifier: Apache-2.0
// register-service: registers this service instance with the registry agent;
// run as deregister-service, removes that registration again; with "--",
// supervises the service between the two.
// One run: the arguments, the preparation (settings, template, document),
// then one command.

#include <curl/curl.h>
#include <unistd.h>
#ifdef REGISTER_STATIC_LIBC
#include <nss.h>
#endif

#include <exception>
#include <string>
#include <string_view>

#include "arguments.h"
#include "commands.h"
#include "log.h"
#include "process.h"
#include "run.h"
#include "settings.h"

int main(int argc, char** argv) {
#ifdef REGISTER_STATIC_LIBC
  // The C library is linked in: an NSS module that the image's
  // nsswitch.conf names would be another glibc's library loaded into this
  // one, which may crash it. Host names come from the built-in hosts file
  // and DNS alone, set before the first lookup.
  (void)__nss_configure_lookup("hosts", "files dns");
#endif
  guardProcess();
  const Invocation invocation = readArguments(argc, argv);
  Secrets secrets;
  Log log(secrets);
  if (invocation.mode == Invocation::Mode::kRefused) {
    log.error(invocation.refusal);
    endProcess(kUsageStatus);
  }
  if (invocation.mode == Invocation::Mode::kHelp || invocation.mode == Invocation::Mode::kVersion) {
    const auto written =
        writeOutput(invocation.mode == Invocation::Mode::kHelp ? helpText(invocation.command) : versionText());
    if (!written) log.fatal(written.error());
    endProcess(0);
  }
  // From here on, a stop signal waits for the supervisor to take it: one
  // that comes while the service is being registered is not lost.
  // The format comes first, so that every line after it is in it; a bad
  // one is said in the text form.
  const auto format = parseLogFormat(env("API_REGISTRY_LOG_FORMAT", ""));
  if (!format) log.fatal(format.error());
  log.useFormat(*format);
  const bool supervising = invocation.command == Command::kSupervise && invocation.mode == Invocation::Mode::kRun;
  const Descriptors inherited = supervising ? takeOverProcess() : Descriptors();
  // The service shares standard error, and may leave it full.
  if (supervising) log.boundWrites();

  try {
    if (invocation.command == Command::kSupervise && invocation.program[0] == nullptr) log.fatal(kNoProgram);
    auto run = prepareRun(invocation.command, secrets);
    if (!run) log.fatal(run.error());
    log.nameService(run->service.id);
    // Only what the commands use: TLS. Nothing is sent before this point.
    if (curl_global_init(CURL_GLOBAL_SSL) != CURLE_OK) log.fatal("cannot initialise libcurl");
    if (invocation.mode == Invocation::Mode::kDryRun)
      endProcess(dryRun(invocation.command, *run, secrets, log, invocation.program));
    switch (invocation.command) {
      case Command::kRegister:
        endProcess(registerService(*run, secrets, log));
      case Command::kDeregister:
        endProcess(deregisterService(*run, secrets, log));
      case Command::kSupervise:
        endProcess(supervise(*run, secrets, log, invocation.program, inherited));
    }
  } catch (const std::exception& failure) {
    // Nothing is meant to throw; if something does, the run still ends
    // with a line and a status of its own.
    log.fatal(std::string("unexpected failure: ") + failure.what());
  }
  endProcess(1);
}
