// SPDX-License-Identifier: Apache-2.0
// The service in the runtimes' tests: a static program, so that it runs in
// a root that holds nothing else. It notes, to /case/web.jsonl, its start
// and the stop signal that it receives, each with the time, and then ends
// by that signal, as a service that does not catch it would (TERM, INT or
// QUIT); with "--exit N" it ends at once with N.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void note(const char* event, int signal) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const int fd = open("/case/web.jsonl", O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  dprintf(fd, "{\"event\": \"%s\", \"signal\": %d, \"pid\": %d, \"time\": %lld.%09ld}\n", event, signal, getpid(),
          (long long)now.tv_sec, now.tv_nsec);
  close(fd);
}

int main(int argc, char** argv) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGQUIT);
  sigprocmask(SIG_BLOCK, &stops, NULL);
  note("started", 0);
  for (int i = 1; i + 1 < argc; ++i)
    if (strcmp(argv[i], "--exit") == 0) return atoi(argv[i + 1]);
  int signal = 0;
  sigwait(&stops, &signal);
  note("signal", signal);
  sigset_t taken;
  sigemptyset(&taken);
  sigaddset(&taken, signal);
  raise(signal);
  sigprocmask(SIG_UNBLOCK, &taken, NULL);
  return 3;
}
