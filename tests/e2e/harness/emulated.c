// SPDX-License-Identifier: Apache-2.0
// The tool under user-mode emulation, as the suite runs a build for another
// machine: this static program stands where the tool would, and execs the
// emulator on the tool's binary, with the name that it was run under as
// the tool's argv[0], so that deregister-service stays deregister-service.
// The emulator's file is named after the tool, so that the process's name
// (/proc/PID/comm) is the one that the suite looks for.
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  char** args = calloc((size_t)argc + 4, sizeof *args);
  if (args == NULL) return 127;
  args[0] = "/register-service.emulator";
  args[1] = "-0";
  args[2] = argv[0];
  args[3] = "/register-service.target";
  for (int i = 1; i < argc; ++i) args[i + 3] = argv[i];
  execv(args[0], args);
  return 127;
}
