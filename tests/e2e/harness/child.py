# SPDX-License-Identifier: Apache-2.0
"""The service that the supervisor runs in the tests. It records, to
/case/child.jsonl, what it was started with (its process group, its
descriptors, the signal mask and ignored signals that its shell wrapper saw
before it) and every signal it receives, with whether the agent had been
asked to deregister by then.

    child.py [--exit CODE] [--ignore-term] [--orphan] [--read-terminal]
"""
import json
import os
import signal
import sys
import time

RECORD = "/case/child.jsonl"


def note(**entry):
    with open(RECORD, "a") as f:
        f.write(json.dumps({"time": time.time(), **entry}) + "\n")


def deregistered():
    try:
        return any("/deregister/" in json.loads(line).get("target", "") for line in open("/case/records.jsonl"))
    except FileNotFoundError:
        return False


def orphan():
    """A grandchild that outlives its parent: the supervisor must reap it.
    Once orphaned, it notes who its parent is now: the supervisor, its
    subreaper, where the supervisor is not PID 1."""
    if os.fork() == 0:
        if os.fork() == 0:
            time.sleep(0.1)
            note(event="orphan", ppid=os.getppid())
            time.sleep(0.2)
            os._exit(0)
        os._exit(0)
    os.wait()


def main():
    args = sys.argv[1:]
    status = open("/case/child.status").read() if os.path.exists("/case/child.status") else ""
    fds = []
    for fd in range(256):
        try:
            os.fstat(fd)
            fds.append(fd)
        except OSError:
            pass
    note(event="started", pid=os.getpid(), pgid=os.getpgrp(), ppid=os.getppid(), fds=fds, status=status,
         argv=args, settings=sorted(k for k in os.environ if k.startswith("API_REGISTRY")),
         notify_socket=os.environ.get("NOTIFY_SOCKET"))
    if "--orphan" in args:
        orphan()
    if "--exit" in args:
        sys.exit(int(args[args.index("--exit") + 1]))

    def on_signal(number, _frame):
        name = signal.Signals(number).name
        note(event="signal", signal=name, deregistered=deregistered())
        if number in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT) and "--ignore-term" not in args:
            sys.exit(3)

    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGUSR1, signal.SIGALRM, signal.SIGWINCH,
                   signal.SIGABRT, signal.SIGBUS, signal.SIGSYS, signal.SIGTRAP, signal.SIGRTMIN):
        signal.signal(number, on_signal)
    open("/case/child.started", "w").close()
    if "--read-terminal" in args:
        note(event="read", text=sys.stdin.readline())
        open("/case/child.read", "w").close()
    while True:
        time.sleep(0.05)


if __name__ == "__main__":
    main()
