// SPDX-License-Identifier: Apache-2.0
// register-service: registers this service instance with the registry agent;
// run as deregister-service, removes that registration again; with "--",
// supervises the service between the two.
// One run: the arguments, the preparation (settings, template, document),
// then one command.

#include <unistd.h>

#include <exception>
#include <string>
#include <string_view>

#include "arguments.h"
#include "commands.h"
#include "log.h"
#include "process.h"
#include "run.h"

namespace {

[[noreturn]] void writeAndEnd(const std::string& text) {
  for (size_t written = 0; written < text.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  endProcess(0);
}

}  // namespace

int main(int argc, char** argv) {
  guardProcess();
  const Invocation invocation = readArguments(argc, argv);
  if (invocation.mode == Invocation::Mode::kHelp) writeAndEnd(helpText(invocation.command));
  if (invocation.mode == Invocation::Mode::kVersion) writeAndEnd(versionText());
  // From here on, a stop signal waits for the supervisor to take it: one
  // that comes while the service is being registered is not lost.
  if (invocation.command == Command::kSupervise) blockSignals();

  Secrets secrets;
  const Log log(secrets);
  try {
    if (invocation.command == Command::kSupervise && invocation.program[0] == nullptr)
      log.fatal("no program to run after \"--\"");
    auto run = prepareRun(invocation.command, secrets);
    if (!run) log.fatal(run.error());
    if (invocation.mode == Invocation::Mode::kDryRun) endProcess(dryRun(invocation.command, *run, secrets, log));
    switch (invocation.command) {
      case Command::kRegister:
        endProcess(registerService(*run, secrets, log));
      case Command::kDeregister:
        endProcess(deregisterService(*run, secrets, log));
      case Command::kSupervise:
        endProcess(supervise(*run, secrets, log, invocation.program));
    }
  } catch (const std::exception& failure) {
    // Nothing is meant to throw; if something does, the run still ends
    // with a line and a status of its own.
    log.fatal(std::string("unexpected failure: ") + failure.what());
  }
  endProcess(1);
}
