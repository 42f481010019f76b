// SPDX-License-Identifier: Apache-2.0
#include "process/exit_status.h"

#include <sys/wait.h>

#include "process/signals.h"

// Turns a waitpid status into an exit code and a phrase: SIGKILL gives 128 + 9 = 137, and a status
// that is neither exit nor signal gives 1.
int exitStatusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return 1;
}

std::string endText(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exited with status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) return "was ended by " + signalName(WTERMSIG(waitStatus));
  return "ended";
}
