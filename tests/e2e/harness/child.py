# SPDX-License-Identifier: Apache-2.0
"""The service that the supervisor runs in the tests. It records, to
/case/child.jsonl, what it was started with (its process group, its
descriptors, the signal mask and ignored signals that its shell wrapper saw
before it) and every signal it receives, with whether the agent had been
asked to deregister by then.

    child.py [--exit CODE] [--ignore-term] [--orphan] [--read-terminal]
             [--listen PORT [--listen-after S] [--statuses 503,200]]
             [--notify-after S [--notify-status TEXT]]

As a service that needs time to become ready, it listens on 127.0.0.1:PORT
only after S seconds, and while /case/serve does not hold "0" (so that a
test can close the port and open it again); with --statuses it answers
each HTTP request with the next status, the last one repeating. With
--notify-after, it sends STATUS= at once and READY=1 after S seconds to
NOTIFY_SOCKET, with a pipe's write end attached, and notes whether the
receiver closed it, and whether a later message is refused.
"""
import array
import json
import os
import signal
import socket
import sys
import threading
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


def value(args, name, default=None):
    return args[args.index(name) + 1] if name in args else default


def serve(args):
    port = int(value(args, "--listen"))
    statuses = [int(s) for s in value(args, "--statuses", "").split(",") if s]
    time.sleep(float(value(args, "--listen-after", "0")))
    sock, answered = None, 0
    while True:
        wanted = not os.path.exists("/case/serve") or open("/case/serve").read().strip() != "0"
        if wanted and sock is None:
            sock = socket.create_server(("127.0.0.1", port))
            sock.settimeout(0.05)
            note(event="listening")
        elif not wanted and sock is not None:
            sock.close()
            sock = None
            note(event="closed")
        if sock is None:
            time.sleep(0.05)
            continue
        try:
            conn, _ = sock.accept()
        except socket.timeout:
            continue
        with conn:
            if statuses:
                conn.settimeout(2)
                request = b""
                while b"\r\n\r\n" not in request and (chunk := conn.recv(4096)):
                    request += chunk
                status = statuses[min(answered, len(statuses) - 1)]
                answered += 1
                note(event="http", status=status, request=request.decode(errors="replace").split("\r\n")[0])
                conn.sendall(f"HTTP/1.1 {status} S\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok".encode())


def notify(args):
    address = os.environ["NOTIFY_SOCKET"]
    address = "\0" + address[1:] if address.startswith("@") else address
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.sendto(f"STATUS={value(args, '--notify-status', 'warming up')}".encode(), address)
    time.sleep(float(value(args, "--notify-after")))
    readable, writable = os.pipe()
    sock.sendmsg([b"X_OTHER=1\nREADY=1\n"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [writable]))],
                 0, address)
    os.close(writable)
    note(event="notified")
    os.set_blocking(readable, False)
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        try:
            if os.read(readable, 1) == b"":
                note(event="passed_closed")
                break
        except BlockingIOError:
            time.sleep(0.02)
    # Once the service is ready nobody reads the socket: a message then fails.
    for _ in range(100):
        try:
            sock.sendto(b"STATUS=later", address)
            time.sleep(0.05)
        except OSError as error:
            note(event="later_refused", errno=error.errno)
            return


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
    if "--listen" in args:
        threading.Thread(target=serve, args=(args,), daemon=True).start()
    if "--notify-after" in args:
        threading.Thread(target=notify, args=(args,), daemon=True).start()
    open("/case/child.started", "w").close()
    if "--read-terminal" in args:
        note(event="read", text=sys.stdin.readline())
        open("/case/child.read", "w").close()
    while True:
        time.sleep(0.05)


if __name__ == "__main__":
    main()
