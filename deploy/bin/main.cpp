// SPDX-License-Identifier: Apache-2.0
// register-service: registers this service instance with the registry agent;
// run as deregister-service, removes that registration again; with "--",
// supervises the service between the two.
// One run: the arguments, the preparation (settings, template, document),
// then one command, whose status ends the process here and nowhere else.

#include <curl/curl.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifdef REGISTER_STATIC_LIBC
#include <nss.h>
#endif

#include <exception>
#include <string>
#include <string_view>

#include "arguments.h"
#include "base/log.h"
#include "base/process_guard.h"
#include "commands/commands.h"
#include "preparation/run.h"
#include "preparation/settings.h"
#include "process/signal_wake.h"
#include "process/supervision.h"

namespace {

/// The run of `invocation` to its exit status, every line logged.
int runInvocation(const Invocation& invocation, Secrets& secrets, Log& log) {
  if (invocation.mode == Invocation::Mode::kRefused) {
    log.error(invocation.refusal);
    return kUsageStatus;
  }
  if (invocation.mode == Invocation::Mode::kHelp || invocation.mode == Invocation::Mode::kVersion) {
    const auto written =
        writeOutput(invocation.mode == Invocation::Mode::kHelp ? helpText(invocation.command) : versionText());
    return written ? 0 : log.failRun(written.error());
  }
  // The format comes first, so that every line after it is in it; a bad
  // one is said in the text form.
  const auto format = parseLogFormat(env("API_REGISTRY_LOG_FORMAT", ""));
  if (!format) return log.failRun(format.error());
  log.useFormat(*format);
  // From here on, a stop signal waits for the supervisor to take it: one
  // that comes while the service is being registered is not lost.
  const bool supervising = invocation.command == Command::kSupervise && invocation.mode == Invocation::Mode::kRun;
  const Descriptors inherited = supervising ? takeOverProcess() : Descriptors();
#ifdef __GLIBC__
  // The supervisor stays for the service's life: the host's lookup and
  // libcurl's resolver run in threads of their own, and each thread's
  // first allocation would make an arena of its own that stays, dirty,
  // after the thread has ended. They are few and brief: sharing the main
  // arena costs them nothing.
  if (supervising) (void)mallopt(M_ARENA_MAX, 1);
#endif
  // The one signal descriptor that every wait of the supervisor polls.
  std::optional<SignalWake> wake;
  if (supervising) wake.emplace();
  // The service shares standard error, and may leave it full.
  if (supervising) log.boundWrites();

  if (invocation.command == Command::kSupervise && invocation.program[0] == nullptr) return log.failRun(kNoProgram);
  auto run = prepareRun(invocation.command, secrets, wake ? &*wake : nullptr);
  if (!run) return log.failRun(run.error());
  log.nameService(run->service.id);
  // Only what the commands use: TLS. Nothing is sent before this point.
  if (curl_global_init(CURL_GLOBAL_SSL) != CURLE_OK) return log.failRun("cannot initialise libcurl");
  if (invocation.mode == Invocation::Mode::kDryRun)
    return dryRun(invocation.command, *run, secrets, log, invocation.program);
  switch (invocation.command) {
    case Command::kRegister:
      return registerService(*run, secrets, log);
    case Command::kDeregister:
      return deregisterService(*run, secrets, log);
    case Command::kSupervise:
      return supervise(*run, secrets, log, invocation.program, inherited, *wake);
  }
  return 1;
}

}  // namespace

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
  int status = 1;
  try {
    status = runInvocation(invocation, secrets, log);
  } catch (const std::exception& failure) {
    // Nothing is meant to throw; if something does, the run still ends
    // with a line and a status of its own.
    status = log.failRun(std::string("unexpected failure: ") + failure.what());
  }
  // Ended without the libraries' exit-time clean-up, which a run that
  // ends here has no use for.
  endProcess(status);
}
