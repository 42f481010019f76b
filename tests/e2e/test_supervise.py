# SPDX-License-Identifier: Apache-2.0
"""Supervisor mode, `register-service -- PROGRAM`: registers, runs the
service as its child, passes signals on, and at a stop deregisters first,
drains, and only then passes the stop on. The service is the tests' own
child.py, which records what it was started with and what it receives; a
runtime stand-in starts the supervisor, as PID 1 of its own namespace or
not, and signals it once the service is up."""
import json
import os
import re
import signal
import urllib.parse

import pytest

from harness import Dns, agent

TEMPLATE = b'{"ID": "web-1", "Name": "web", "Address": "__IP__"}'
REGISTER = "/v1/agent/service/register?replace-existing-checks=true"
DEREGISTER = "/v1/agent/service/deregister/web-1"
TOKEN = "6f2b9c1e-5d4a-4c3b-9a8f-7e6d5c4b3a21"
# The shell wrapper records the signal mask and the ignored signals that the
# supervisor gave the service, before Python changes any: grep, started from
# it, inherits both and changes neither.
CHILD = ["/bin/sh", "-c",
         'grep "^Sig" /proc/self/status > /case/child.status; exec /usr/bin/python3 /e2e/harness/child.py "$@"',
         "child"]

# The container runtime: starts the supervisor with SIGINT at its default
# (a test runner may have started us with it ignored), waits until the
# service is up, then sends the signals; ends with the supervisor's status
# and writes the zombies it saw among the supervisor's children. With
# "full_stderr", the supervisor's standard error is a pipe already full,
# read only at the step "read_stderr"; with "terminal", its standard input
# is a terminal, on which "type:TEXT" types (TERMINAL makes it the
# supervisor's own).
RUNTIME = r"""
import json, os, pty, signal, socket, subprocess, sys, threading, time
plan = json.loads(sys.argv[1])
signal.signal(signal.SIGINT, signal.SIG_DFL)
prefix = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child"] if plan["pid1"] else []
for path, text in plan["files"].items():
    open(path, "w").write(text)
for path in plan["fifos"]:
    os.mkfifo(path)
streams = {}
if plan["full_stderr"]:
    unread, stderr = os.pipe()
    os.set_blocking(stderr, False)
    filler = 0
    try:
        while True:
            filler += os.write(stderr, b"." * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(stderr, True)
    streams["stderr"] = stderr
if plan["terminal"]:
    terminal, typed = pty.openpty()
    streams["stdin"] = typed
def inherit():
    # What a parent may leave behind: a blocked signal, an ignored one.
    signal.pthread_sigmask(signal.SIG_SETMASK, [signal.SIGUSR2] if plan["odd_parent"] else [])
    if plan["odd_parent"]:
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
env = None
if plan["notify"]:
    # The service manager's socket: each datagram recorded with its time.
    manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    manager.bind("\0" + plan["notify"][1:] if plan["notify"].startswith("@") else plan["notify"])
    def listen():
        while True:
            text = manager.recv(4096).decode()
            with open("/case/notify.jsonl", "a") as notes:
                notes.write(json.dumps({"time": time.time(), "text": text}) + "\n")
    threading.Thread(target=listen, daemon=True).start()
if plan["notify_env"]:
    env = {**os.environ, "NOTIFY_SOCKET": plan["notify_env"]}
supervisor = subprocess.Popen(prefix + plan["argv"], preexec_fn=inherit, env=env, **streams)
for fd in streams.values():
    os.close(fd)
def read_stderr():
    # What came after the filler, once the supervisor and its service let go.
    text = b""
    while chunk := os.read(unread, 65536):
        text += chunk
    sys.stderr.buffer.write(text[filler:])
def gave_up(step):
    # A wait whose event never came fails the case (the supervisor's end
    # is an event too: the step after it is the case's to judge).
    with open("/case/gave_up.jsonl", "a") as record:
        record.write(json.dumps(step) + "\n")
def wait_until(step, done, seconds=20):
    deadline = time.monotonic() + seconds
    while not done() and supervisor.poll() is None:
        if time.monotonic() >= deadline:
            return gave_up(step)
        time.sleep(0.02)
def wait_for(path, seconds=20):
    wait_until(path, lambda: os.path.exists(path), seconds)
def tool_pid():
    if plan["pid1"]:  # the supervisor is unshare's child
        return int(open(f"/proc/{supervisor.pid}/task/{supervisor.pid}/children").read().split()[0])
    return supervisor.pid
def blocks_signals():
    try:
        status = dict(line.split(":\t") for line in open(f"/proc/{tool_pid()}/status").read().splitlines())
        return int(status["SigBlk"], 16) & (1 << (signal.SIGTERM - 1)) != 0 and status["Name"].startswith("register-servi")
    except (OSError, IndexError, ValueError):
        return False
zombies = []
ended = None
for step in plan["steps"]:
    if step == "started":
        wait_for("/case/child.started")
    elif step == "read":
        wait_for("/case/child.read")
    elif isinstance(step, str) and step.startswith(("until:", "child:")):
        # "until:N:TEXT": N of the agent's records hold TEXT; "child:N:TEXT":
        # N of the service's events. An agent's scripted events may take
        # most of a minute.
        kind, count, text = step.split(":", 2)
        path = "/case/records.jsonl" if kind == "until" else "/case/child.jsonl"
        wait_until(step, lambda: os.path.exists(path) and sum(text in line for line in open(path)) >= int(count), 60)
    elif isinstance(step, str) and step.startswith("replace:"):  # "replace:PATH:fifo|directory|/TARGET"
        _, path, kind = step.split(":", 2)
        {"fifo": os.mkfifo, "directory": os.mkdir}.get(kind, lambda new: os.symlink(kind, new))(path + ".new")
        os.rename(path + ".new", path) if kind != "directory" else (os.remove(path), os.rename(path + ".new", path))
    elif isinstance(step, str) and step.startswith("write:"):  # "write:PATH:TEXT"
        _, path, text = step.split(":", 2)
        open(path + ".new", "w").write(text)
        os.rename(path + ".new", path)
    elif isinstance(step, str) and step.startswith("rotate:"):  # "rotate:N:PATH:BYTES": N new tokens, one each 50 ms
        _, count, path, size = step.split(":", 3)
        for _ in range(int(count)):
            token = os.urandom(int(size) // 2).hex()
            open(path + ".new", "w").write(token)
            os.rename(path + ".new", path)
            time.sleep(0.05)
    elif isinstance(step, str) and step.startswith("rss:"):  # "rss:NAME": the supervisor's memory now, KiB
        rss = int(next(line.split()[1] for line in open(f"/proc/{tool_pid()}/status") if line.startswith("VmRSS:")))
        private = sum(int(line.split()[1]) for line in open(f"/proc/{tool_pid()}/smaps_rollup")
                      if line.startswith(("Private_Clean:", "Private_Dirty:")))
        sizes = json.load(open("/case/rss.json")) if os.path.exists("/case/rss.json") else {}
        json.dump({**sizes, step[4:]: rss, step[4:] + "_private": private}, open("/case/rss.json", "w"))
    elif isinstance(step, str) and step.startswith("wakeups:"):
        # "wakeups:NAME:SECONDS": how often the supervisor's own thread woke
        # from a sleep over SECONDS (a wait in poll wakes for what comes; a
        # timer's steps, at each).
        _, name, seconds = step.split(":")
        def switches():
            task = f"/proc/{tool_pid()}/task/{tool_pid()}/status"
            return int(next(line.split()[1] for line in open(task) if line.startswith("voluntary_ctxt_switches")))
        before = switches()
        time.sleep(float(seconds))
        counts = json.load(open("/case/wakeups.json")) if os.path.exists("/case/wakeups.json") else {}
        json.dump({**counts, name: switches() - before}, open("/case/wakeups.json", "w"))
    elif step == "stop_child":  # the service stopped, as a Ctrl-Z or a debugger leaves it
        os.kill(json.loads(open("/case/child.jsonl").readline())["pid"], signal.SIGSTOP)
    elif step == "kill_child":  # the service ended from outside, as the kernel's OOM killer does
        os.kill(json.loads(open("/case/child.jsonl").readline())["pid"], signal.SIGKILL)
    elif step == "registering":  # the registration has reached the agent
        wait_until(step, lambda: os.path.exists("/case/records.jsonl")
                   and "/register?" in open("/case/records.jsonl").read())
    elif step == "deregistered":
        wait_until(step, lambda: os.path.exists("/case/records.jsonl")
                   and "/deregister/" in open("/case/records.jsonl").read())
    elif isinstance(step, str) and step.startswith("notified:"):  # "notified:TEXT": a datagram holds TEXT
        wait_until(step, lambda: os.path.exists("/case/notify.jsonl") and step[9:] in open("/case/notify.jsonl").read())
    elif step == "read_stderr":
        reader = threading.Thread(target=read_stderr)
        reader.start()
    elif isinstance(step, str) and step.startswith("feed:"):  # "feed:PATH:TEXT", into a FIFO
        path, text = step[5:].split(":", 1)
        with open(path, "w") as fifo:
            fifo.write(text)
    elif isinstance(step, str) and step.startswith("type:"):
        os.write(terminal, step[5:].encode())
    elif step == "blocked":  # the tool has its signals blocked: a stop now waits for it
        wait_until(step, blocks_signals)
    elif step == "zombies":
        time.sleep(0.8)
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                if fields[0] == "Z":
                    zombies.append(int(pid))
    elif step == "survivors":  # what runs once the supervisor has ended
        supervisor.wait()
        ended = time.time()
        time.sleep(0.3)
        survivors = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                state = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0]
                argv = open(f"/proc/{pid}/cmdline").read().split("\0")[:-1]
            except OSError:
                continue
            if state != "Z":
                survivors.append(argv)
        json.dump(survivors, open("/case/survivors.json", "w"))
    elif isinstance(step, (int, float)):
        time.sleep(step)
    else:  # a signal by name, or by number as "#32"
        os.kill(tool_pid(), int(step[1:]) if step.startswith("#") else getattr(signal, "SIG" + step))
        with open("/case/sent.jsonl", "a") as sent:
            sent.write(json.dumps({"signal": step, "time": time.time()}) + "\n")
status = supervisor.wait()
open("/case/ended.json", "w").write(json.dumps(ended or time.time()))
if plan["full_stderr"]:
    reader.join()
json.dump(zombies, open("/case/zombies.json", "w"))
sys.exit(status if status >= 0 else 128 - status)
"""

# Execs its arguments with SIGCHLD ignored, which the exec keeps, having
# recorded its own signal state.
IGNORING_SIGCHLD = r"""
import os, signal, sys
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
open("/case/launcher.status", "w").write(open("/proc/self/status").read())
os.execv(sys.argv[1], sys.argv[1:])
"""

# Makes standard input the controlling terminal of a session of its own and
# starts the supervisor in its foreground: as a container runtime does (the
# supervisor is the session's leader, "leader"), or as a shell does (in a
# group of its own that is given the foreground, "shell", which then
# records whose the foreground is once the supervisor has ended).
TERMINAL = r"""
import fcntl, json, os, signal, sys, termios
os.setsid()
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
if sys.argv[1] == "leader":
    os.execv(sys.argv[2], sys.argv[2:])
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
pid = os.fork()
if pid == 0:
    # The job takes the foreground itself, before the exec: the shell's own
    # call could come after the supervisor has passed it on to its service.
    os.setpgid(0, 0)
    os.tcsetpgrp(0, os.getpid())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.execv(sys.argv[2], sys.argv[2:])
os.setpgid(pid, pid)
status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
json.dump({"foreground_is_the_supervisors": os.tcgetpgrp(0) == pid}, open("/case/terminal.json", "w"))
sys.exit(status)
"""


def supervised(run, steps, child_args=(), env=None, listeners=None, pid1=False, program=None, launcher=(),
               odd_parent=False, full_stderr=False, terminal=False, watch=False, files=None, fifos=(),
               template=TEMPLATE, notify=None, notify_env=None, **fields):
    """`launcher`: a command that execs the supervisor after setting up
    what it inherits; `odd_parent`: it inherits SIGUSR2 blocked and SIGHUP
    ignored; `full_stderr` and `terminal`: as RUNTIME says; `watch`: the
    watch as its default has it (on), else off; `files`: written before the
    start (path: text); `fifos`: made before the start, fed by a step;
    `notify`: a service manager's datagram socket bound there (a path or
    "@name"), whose datagrams are `out.notified`, and `notify_env` (by
    default the same) the supervisor's NOTIFY_SOCKET."""
    argv = [*launcher, "/sut/register-service", "--", *(program if program is not None else [*CHILD, *child_args])]
    plan = {"argv": argv, "steps": steps, "pid1": pid1, "odd_parent": odd_parent, "full_stderr": full_stderr,
            "terminal": terminal, "files": files or {}, "fifos": list(fifos), "notify": notify,
            "notify_env": notify_env or notify}
    env = {**({} if watch else {"API_REGISTRY_WATCH": "0"}), **(env or {})}
    out = run(template=template, listeners=listeners if listeners is not None else [agent()],
              env={"PATH": "/usr/bin:/bin", **(env or {})}, command="/usr/bin/python3",
              args=["-c", RUNTIME, json.dumps(plan)], **fields)
    path = os.path.join(out.case_dir, "child.jsonl")
    out.child = [json.loads(line) for line in open(path)] if os.path.exists(path) else []
    zombies = os.path.join(out.case_dir, "zombies.json")
    out.zombies = json.load(open(zombies)) if os.path.exists(zombies) else []
    path = os.path.join(out.case_dir, "terminal.json")
    out.terminal = json.load(open(path)) if os.path.exists(path) else None
    # When the runtime sent each signal, and saw the supervisor end.
    path = os.path.join(out.case_dir, "sent.jsonl")
    out.sent = [json.loads(line) for line in open(path)] if os.path.exists(path) else []
    path = os.path.join(out.case_dir, "ended.json")
    out.ended = json.load(open(path)) if os.path.exists(path) else None
    path = os.path.join(out.case_dir, "survivors.json")
    out.survivors = json.load(open(path)) if os.path.exists(path) else None
    path = os.path.join(out.case_dir, "notify.jsonl")
    out.notified = [json.loads(line) for line in open(path)] if os.path.exists(path) else []
    path = os.path.join(out.case_dir, "wakeups.json")
    out.wakeups = json.load(open(path)) if os.path.exists(path) else {}
    path = os.path.join(out.case_dir, "gave_up.jsonl")
    gave_up = [json.loads(line) for line in open(path)] if os.path.exists(path) else []
    assert gave_up == [], f"the runtime waited in vain for {gave_up}: {out.messages}"
    return out


def started_line(out):
    return f'Started "/bin/sh" as pid {out.child[0]["pid"]}'


@pytest.mark.parametrize("pid1", [False, True])
@pytest.mark.parametrize("signal", ["TERM", "INT"])
def test_a_stop_deregisters_before_the_service_hears_of_it(run, pid1, signal):
    out = supervised(run, ["started", signal], env={"API_REGISTRY_TOKEN": TOKEN}, pid1=pid1)
    started, received = out.child[0], out.child[-1]
    assert received == {**received, "event": "signal", "signal": f"SIG{signal}", "deregistered": True}, out.child
    assert (out.status, out.messages) == (3, ["Successfully registered", started_line(out),
                                              f"Received SIG{signal}: deregistering before the service stops",
                                              "Successfully deregistered", f"Passing SIG{signal} on to the service",
                                              "The service exited with status 3"])
    assert [r["target"] for r in out.requests] == [REGISTER, DEREGISTER]
    assert out.requests[0]["body"] == b'{"ID": "web-1", "Name": "web", "Address": "192.0.2.10"}'
    assert TOKEN not in out.stderr.decode()
    # Its own process group, an empty signal mask, no signal ignored, and
    # the descriptors the supervisor was given (standard input, output, error).
    assert started["pgid"] == started["pid"]
    status = dict(line.split(":\t") for line in started["status"].splitlines() if line.startswith("Sig"))
    assert (status["SigBlk"], status["SigIgn"]) == ("0000000000000000", "0000000000000000"), status
    assert started["fds"] == [0, 1, 2]


def test_a_stopped_service_still_gets_its_stop(run):
    # The stop signal is followed by SIGCONT, so that a stopped service acts on it.
    out = supervised(run, ["started", "stop_child", 0.2, "TERM"], timeout=20)
    assert out.status == 3 and out.child[-1]["signal"] == "SIGTERM" and out.elapsed < 10, (out.elapsed, out.child)


@pytest.mark.parametrize("pid1", [False, True])
def test_a_stop_and_continue_of_the_supervisor_changes_nothing(run, pid1):
    # A job control stop (or a debugger's) interrupts the supervisor's wait:
    # the wait goes on, with no signal of its own made of the interruption.
    out = supervised(run, ["started", "STOP", 0.3, "CONT", 0.3, "TERM"], pid1=pid1)
    assert (out.status, out.messages) == (3, ["Successfully registered", started_line(out),
                                              "Received SIGTERM: deregistering before the service stops",
                                              "Successfully deregistered", "Passing SIGTERM on to the service",
                                              "The service exited with status 3"])


def test_other_signals_are_passed_on_unchanged(run):
    out = supervised(run, ["started", "HUP", 0.2, "USR1", 0.2, "ALRM", 0.2, "TERM"])
    assert [e["signal"] for e in out.child if e["event"] == "signal"] == ["SIGHUP", "SIGUSR1", "SIGALRM", "SIGTERM"]
    assert out.status == 3 and "SIGHUP" not in out.stderr.decode()


def test_the_service_that_ends_by_itself_is_deregistered_with_its_status(run):
    out = supervised(run, [], child_args=["--exit", "7", "--orphan"])
    assert (out.status, out.messages) == (7, ["Successfully registered", started_line(out),
                                              "The service exited with status 7", "Successfully deregistered"])
    assert [r["target"] for r in out.requests] == [REGISTER, DEREGISTER]


@pytest.mark.parametrize("pid1", [False, True])
def test_no_zombie_is_left(run, pid1, emulated):
    if emulated and not pid1:
        pytest.skip("qemu-user 7.2 refuses PR_SET_CHILD_SUBREAPER (EINVAL): the orphans go to the sandbox's init")
    out = supervised(run, ["started", "zombies", "TERM"], child_args=["--orphan"], pid1=pid1)
    assert out.status == 3 and out.zombies == []
    # The orphan is the supervisor's, not the sandbox's own init's, which
    # would reap it too: the supervisor is its subreaper, or PID 1.
    [orphaned] = [event for event in out.child if event["event"] == "orphan"]
    assert orphaned["ppid"] == out.child[0]["ppid"], out.child


def test_a_refused_registration_never_starts_the_service(run):
    out = supervised(run, [], listeners=[agent(replies=[{"status": 403, "body": "denied"}])])
    assert out.status == 1 and out.child == [] and len(out.requests) == 1
    assert out.messages == [f'Put "https://registry:8501{REGISTER}": agent answered with status 403: denied'] * 2


@pytest.mark.parametrize("listener, undone", [
    # Nothing listens: no attempt reached the agent, and nothing is undone.
    (agent(start_after=60), False),
    # The PUT reached the agent, which holds its answer: it may have landed,
    # and one deregistration attempt follows.
    (agent(replies=[{"stall": True}, {"status": 200}]), True),
], ids=["never-reached", "in-flight"])
@pytest.mark.parametrize("signal, status", [("TERM", 143), ("INT", 130)])
def test_a_stop_during_the_wait_leaves_nothing_registered(run, listener, undone, signal, status):
    out = supervised(run, [1.5, signal], env={"API_REGISTRY_WAIT": "2m"}, listeners=[listener])
    assert out.status == status and out.child == []
    assert out.elapsed < 5, out.elapsed
    # Beside the attempts' warnings, whose count the pauses' jitter sets,
    # the whole list: the stop once, and the undoing where it is due.
    assert [m for m in out.messages if "; trying again in " not in m] == [
        f"Received SIG{signal} before the service started", *(["Successfully deregistered"] if undone else [])], \
        out.messages
    assert [r["target"] for r in out.requests] == ([REGISTER, DEREGISTER] if undone else [])


def test_a_stop_that_comes_while_the_template_is_read_ends_the_run_before_the_registration(run):
    # A generator feeds the template through a FIFO; the stop comes before
    # it has written, and is found once the template is read, before
    # anything is sent.
    out = supervised(run, ["blocked", "TERM", 0.2, 'feed:/case/template:{"ID": "web-1", "Name": "web"}'],
                     fifos=["/case/template"], env={"API_REGISTRY_TEMPLATE": "/case/template"})
    assert (out.status, out.requests, out.child) == (143, [], [])
    assert out.messages == ["Received SIGTERM before the service started: nothing was registered"]


@pytest.mark.parametrize("pid1", [False, True])
def test_a_stop_before_anything_is_sent_sends_nothing(run, pid1):
    # The host's own lookup holds the run (a silent name server) when the
    # stop comes, once the tool has its signals blocked: it ends at once.
    out = supervised(run, ["blocked", 0.3, "TERM"], hostname="web-dns", dns=Dns(silent=True), pid1=pid1,
                     resolv="options timeout:15 attempts:2\n")
    assert (out.status, out.requests, out.child) == (143, [], [])
    assert out.messages == ["Received SIGTERM before the service started: nothing was registered"]
    assert out.elapsed < 3, out.elapsed


@pytest.mark.parametrize("phase, steps, fields", [
    # The host's own lookup, held by a silent name server.
    ("lookup", ["blocked", 0.3, "wakeups:lookup:1.5", "TERM"],
     {"hostname": "web-dns", "dns": Dns(silent=True), "resolv": "options timeout:15 attempts:2\n"}),
    # The pauses between attempts at an agent that is not there yet: the
    # attempts themselves wake it a few times.
    ("pauses", [2.0, "wakeups:pauses:2", "TERM"], {"env": {"API_REGISTRY_WAIT": "2m"},
                                                   "listeners": [agent(start_after=60)]}),
], ids=["lookup", "pauses"])
def test_the_waits_before_the_service_starts_sleep_until_a_stop(run, phase, steps, fields):
    # Each waits in poll beside the signal descriptor: it does not wake on a
    # timer to look for a stop (in steps of 50 or 100 ms, that would be
    # tens of times), and the stop still ends it.
    out = supervised(run, steps, **fields)
    assert out.status == 143 and out.child == [], out.messages
    assert any(m.startswith("Received SIGTERM before the service started") for m in out.messages), out.messages
    assert out.wakeups[phase] <= 6, out.wakeups


def test_maintenance_and_the_drain_come_before_the_stop(run):
    out = supervised(run, ["started", "TERM"], env={"API_REGISTRY_MAINTENANCE": "1", "API_REGISTRY_DRAIN": "1s"})
    assert [r["target"] for r in out.requests] == [
        REGISTER, "/v1/agent/service/maintenance/web-1?enable=true&reason=The%20service%20is%20stopping", DEREGISTER]
    received = out.child[-1]
    assert received["signal"] == "SIGTERM" and received["deregistered"]
    # A line for each step.
    assert (out.status, out.messages[2:]) == (3, [
        "Received SIGTERM: entering maintenance mode before the service stops",
        'Service "web-1" is in maintenance mode', "Draining for 1s", "Successfully deregistered",
        "Passing SIGTERM on to the service", "The service exited with status 3"])


def test_a_second_stop_signal_cuts_the_drain_short(run):
    out = supervised(run, ["started", "TERM", "deregistered", "INT"], env={"API_REGISTRY_DRAIN": "1m"})
    assert (out.status, out.messages[2:]) == (3, [
        "Received SIGTERM: deregistering before the service stops", "Successfully deregistered", "Draining for 60s",
        "The drain was cut short by SIGINT", "Passing SIGTERM on to the service", "The service exited with status 3"])
    assert out.elapsed < 20, out.elapsed


UNKNOWN = {"status": 404, "body": 'Unknown service ID "web-1"'}
NO_MAINTENANCE = {"status": 404, "body": 'No service registered with ID "web-1"'}


@pytest.mark.parametrize("env, replies", [
    ({}, [{"status": 200}, UNKNOWN]),
    ({"API_REGISTRY_MAINTENANCE": "1"}, [{"status": 200}, NO_MAINTENANCE, UNKNOWN]),
], ids=["deregistration", "maintenance"])
def test_no_drain_for_a_service_that_the_agent_does_not_know(run, env, replies):
    # Nothing was routed here: the service gets its signal at once.
    out = supervised(run, ["started", "TERM"], env={"API_REGISTRY_DRAIN": "1m", **env},
                     listeners=[agent(replies=replies)])
    assert (out.status, out.messages[3:]) == (3, ['Service "web-1" was not registered',
                                                  "Passing SIGTERM on to the service",
                                                  "The service exited with status 3"])
    assert out.elapsed < 20, out.elapsed


def test_the_stop_requests_share_one_budget(run):
    # Maintenance on and an agent that never answers at the stop: both
    # requests are tried, and the service gets its signal within the
    # budget, not within twice it.
    out = supervised(run, ["started", "TERM"], env={"API_REGISTRY_MAINTENANCE": "1", "API_REGISTRY_STOP_TIMEOUT": "2s"},
                     listeners=[agent(replies=[{"status": 200}, {"stall": True}])])
    assert [r["target"] for r in out.requests][1:] == [
        "/v1/agent/service/maintenance/web-1?enable=true&reason=The%20service%20is%20stopping", DEREGISTER]
    received, started = out.child[-1], out.child[0]
    assert received["signal"] == "SIGTERM" and received["time"] - started["time"] < 3, out.child


def test_a_stop_with_nothing_listening_says_so_last(run):
    out = supervised(run, ["started", "TERM"], env={"API_REGISTRY_STOP_TIMEOUT": "3s"},
                     listeners=[agent(replies=[{"status": 200, "then_gone": True}])])
    failure = re.sub(r"after \d+ ms", "after N ms", out.messages[-3])
    assert failure == (f'Put "https://registry:8501{DEREGISTER}": not delivered within API_REGISTRY_STOP_TIMEOUT, 3s; '
                       "the last attempt: Failed to connect to registry port 8501 after N ms: Couldn't connect to "
                       "server"), out.messages
    assert out.messages[-2:] == ["Passing SIGTERM on to the service", "The service exited with status 3"]


@pytest.mark.parametrize("stop_signals, stops", [("TERM INT QUIT", True), ("", False), ("sigquit,term", True)])
def test_the_images_own_stop_signal(run, stop_signals, stops):
    # Listed, QUIT starts the stop and reaches the service as QUIT; not
    # listed, it is passed on at once, as any signal.
    out = supervised(run, ["started", "QUIT"], env={"API_REGISTRY_STOP_SIGNALS": stop_signals})
    received = out.child[-1]
    assert (received["signal"], received["deregistered"]) == ("SIGQUIT", stops), out.child
    assert out.status == 3 and out.requests[-1]["target"] == DEREGISTER
    assert ("Received SIGQUIT: deregistering before the service stops" in out.messages) == stops


@pytest.mark.parametrize("value, line", [
    ("KILL", "names SIGKILL, which no process can catch: give the signal that the service stops on"),
    ("TERM SIGSTOP", "names SIGSTOP, which no process can catch: give the signal that the service stops on"),
    ("CHLD", "names SIGCHLD, which the supervisor keeps for itself: give the signal that the service stops on"),
    ("SEGV", "names SIGSEGV, which the supervisor keeps for itself: give the signal that the service stops on"),
    ("TERM, QUITE", 'names no signal: "QUITE"; give signal names such as TERM, INT or QUIT, separated by blanks or '
                    "commas"),
])
def test_a_stop_signal_list_that_cannot_be_used_is_refused(run, value, line):
    out = supervised(run, [], env={"API_REGISTRY_STOP_SIGNALS": value})
    assert (out.status, out.messages, out.requests, out.child) == (1, ["API_REGISTRY_STOP_SIGNALS " + line], [], [])
    # The supervisor's alone: a registration does not read it.
    out = run(template=TEMPLATE, env={"API_REGISTRY_STOP_SIGNALS": value}, listeners=[agent()])
    assert (out.status, out.messages) == (0, ["Successfully registered"])


def test_a_dry_run_of_supervisor_mode_checks_and_shows_all_and_starts_nothing(run):
    out = run(template=TEMPLATE, args=["--dry-run", "--", "sleep", "60"], listeners=[agent()],
              env={"PATH": "/usr/bin:/bin", "API_REGISTRY_MAINTENANCE": "1"})
    assert (out.status, out.stdout, out.requests) == (0, b'{"ID": "web-1", "Name": "web", "Address": "192.0.2.10"}',
                                                      [])
    assert out.messages == [
        f'Would PUT {len(out.stdout)} bytes to "https://registry:8501{REGISTER}"', 'Would start "/usr/bin/sleep"',
        'Would PUT 0 bytes to "https://registry:8501/v1/agent/service/maintenance/web-1?enable=true&reason=The%20'
        'service%20is%20stopping" at the stop',
        f'Would PUT 0 bytes to "https://registry:8501{DEREGISTER}" at the stop']
    # Each check that a real start makes first.
    for args, env, status, line in [
        (["nowhere-web"], {}, 127, 'run "nowhere-web": no such program in PATH'),
        (["sleep"], {"API_REGISTRY_STOP_TIMEOUT": "bogus"}, 1,
         'API_REGISTRY_STOP_TIMEOUT is not a duration: "bogus"; give a number with a unit, such as 30s, 2m or 1m30s '
         "(ms, s, m, h)"),
        (["sleep"], {"API_REGISTRY_STOP_SIGNALS": "KILL"}, 1,
         "API_REGISTRY_STOP_SIGNALS names SIGKILL, which no process can catch: give the signal that the service "
         "stops on"),
    ]:
        out = run(template=TEMPLATE, args=["--dry-run", "--", *args], listeners=[agent()],
                  env={"PATH": "/usr/bin:/bin", **env})
        assert (out.status, out.messages, out.stdout, out.requests) == (status, [line], b"", [])


def test_the_stop_is_bounded_when_the_agent_is_gone(run):
    # The agent stalls at stop: each request gives up at the stop timeout,
    # and the service still gets its signal, whatever API_REGISTRY_WAIT says.
    out = supervised(run, ["started", "TERM"], env={"API_REGISTRY_WAIT": "2m", "API_REGISTRY_STOP_TIMEOUT": "1s"},
                     listeners=[agent(replies=[{"status": 200}, {"stall": True}])])
    received = out.child[-1]
    started = out.child[0]
    assert received["signal"] == "SIGTERM" and received["time"] - started["time"] < 4, out.child
    assert out.status == 3
    failure = [m for m in out.messages if "API_REGISTRY_STOP_TIMEOUT" in m]
    assert len(failure) == 1 and failure[0].startswith(f'Put "https://registry:8501{DEREGISTER}": '), out.messages


def test_a_service_that_ignores_the_stop_is_killed_after_the_grace(run):
    # A grace that never ends fails the case at its time-out, not the suite's.
    out = supervised(run, ["started", "TERM"], child_args=["--ignore-term"], env={"API_REGISTRY_STOP_GRACE": "1s"},
                     timeout=10)
    # The whole list: one SIGKILL, however long the wait for the end after it.
    assert (out.status, out.messages) == (137, [
        "Successfully registered", started_line(out), "Received SIGTERM: deregistering before the service stops",
        "Successfully deregistered", "Passing SIGTERM on to the service",
        "The service did not stop within API_REGISTRY_STOP_GRACE: sending SIGKILL", "The service was ended by SIGKILL"])


@pytest.mark.parametrize("program, status, line", [
    (["/nowhere/web"], 127, 'run "/nowhere/web": no such file or directory'),
    (["web-that-is-not-there"], 127, 'run "web-that-is-not-there": no such program in PATH'),
    (["/etc/hosts"], 126, 'run "/etc/hosts": permission denied'),
    ([], 1, 'no program to run after "--"'),
    # A name of 120 KB: the line names its start.
    (["w" * 120_000], 127, 'run "' + "w" * 400 + '...": no such program in PATH'),
])
def test_a_program_that_cannot_run_is_named_and_nothing_is_sent(run, program, status, line):
    out = supervised(run, [], program=program)
    assert (out.status, out.messages, out.requests) == (status, [line], [])


def test_settings_of_the_stop_are_checked_before_anything_starts(run):
    out = supervised(run, [], env={"API_REGISTRY_STOP_GRACE": "soon"})
    assert out.status == 1 and out.requests == [] and out.child == []
    assert out.messages == ['API_REGISTRY_STOP_GRACE is not a duration: "soon"; give a number with a unit, such as '
                            "30s, 2m or 1m30s (ms, s, m, h)"]


# What a parent can leave the supervisor: each held, under PID 1 and not.
@pytest.mark.parametrize("pid1", [False, True])
def test_an_inherited_sigchld_ignored_still_sees_the_service_end(run, pid1):
    # A launcher of the tests' own leaves SIGCHLD ignored and records that
    # it did, just before the exec that keeps it so: a shell's trap would not.
    out = supervised(run, [], child_args=["--exit", "7"], pid1=pid1, timeout=20,
                     launcher=["/usr/bin/python3", "-c", IGNORING_SIGCHLD])
    ignored = int(open(os.path.join(out.case_dir, "launcher.status")).read().split("SigIgn:")[1].split()[0], 16)
    assert ignored & (1 << (signal.SIGCHLD - 1)), hex(ignored)
    assert (out.status, out.messages) == (7, ["Successfully registered", started_line(out),
                                              "The service exited with status 7", "Successfully deregistered"])


@pytest.mark.parametrize("pid1", [False, True])
def test_what_the_service_inherits(run, pid1):
    # No shell in between: the service is grep itself, started with the
    # supervisor's reset, from a parent that left a signal blocked and one
    # ignored, and an open descriptor 5.
    out = supervised(run, [], program=["/usr/bin/grep", "^Sig", "/proc/self/status"], pid1=pid1, odd_parent=True,
                     launcher=["/bin/sh", "-c", 'exec 5</etc/hosts; exec "$@"', "launcher"])
    status = dict(line.split(":\t") for line in out.stdout.decode().splitlines())
    assert (status["SigBlk"], status["SigIgn"]) == ("0000000000000000", "0000000000000000"), status
    out = supervised(run, [], child_args=["--exit", "0"], pid1=pid1, env={"API_REGISTRY_TOKEN": TOKEN,
                                                                         "API_REGISTRY_WAIT": "5s"},
                     launcher=["/bin/sh", "-c", 'exec 5</etc/hosts; exec "$@"', "launcher"])
    started = out.child[0]
    # The descriptors it was given, exactly, and the settings less the token.
    assert (started["fds"], started["settings"]) == ([0, 1, 2, 5], ["API_REGISTRY_WAIT", "API_REGISTRY_WATCH"]), started
    assert dict(out.requests[0]["headers"])["X-Consul-Token"] == TOKEN


@pytest.mark.parametrize("pid1", [False, True])
def test_signals_before_the_start_are_nobodys(run, pid1):
    # A HUP during a slow registration is not passed on to the service
    # that starts after it; a stop keeps its meaning.
    out = supervised(run, ["blocked", 0.3, "HUP", "started", "TERM"], pid1=pid1,
                     listeners=[agent(replies=[{"status": 200, "delay": 1}])])
    assert [e["signal"] for e in out.child if e["event"] == "signal"] == ["SIGTERM"], out.child
    assert out.status == 3
    # The stop while the agent holds the PUT, which may have landed.
    out = supervised(run, ["blocked", "registering", "TERM"], pid1=pid1,
                     listeners=[agent(replies=[{"status": 200, "delay": 1}])])
    assert (out.status, out.child) == (143, [])
    assert [r["target"] for r in out.requests] == [REGISTER, DEREGISTER]


@pytest.mark.parametrize("pid1", [False, True])
@pytest.mark.parametrize("sent, received", [("ABRT", "SIGABRT"), ("BUS", "SIGBUS"), ("SYS", "SIGSYS"),
                                            ("TRAP", "SIGTRAP"), ("RTMIN", "SIGRTMIN")])
def test_every_signal_from_another_process_is_passed_on(run, pid1, sent, received):
    out = supervised(run, ["started", sent, 0.3, "TERM"], pid1=pid1)
    assert [e["signal"] for e in out.child if e["event"] == "signal"] == [received, "SIGTERM"], out.child
    assert out.status == 3 and out.requests[-1]["target"] == DEREGISTER


@pytest.mark.parametrize("pid1", [False, True])
def test_the_c_librarys_own_signal_reaches_the_service(run, pid1, emulated):
    if emulated:
        pytest.skip("under qemu-user, signal 32 is the emulator's own C library's, and never reaches the tool")
    # Signal 32, which glibc keeps for itself: passed on, it ends the
    # service (at its default), and the supervisor deregisters.
    out = supervised(run, ["started", "#32"], pid1=pid1)
    assert out.status == 160 and out.messages[-2:] == ["The service was ended by signal 32", "Successfully deregistered"]


@pytest.mark.parametrize("content, status, line", [
    (b"#!/nowhere/python3\nprint()\n", 127, 'its interpreter "/nowhere/python3": no such file or directory'),
    (b"#!/nowhere/sh", 127, 'its interpreter "/nowhere/sh": no such file or directory'),
    (b"#!/etc/hosts\n", 126, 'its interpreter "/etc/hosts": permission denied'),
    (open("/bin/true", "rb").read(64), 126, "exec format error"),
], ids=["no-interpreter", "no-interpreter-no-line-end", "interpreter-not-runnable", "truncated-elf"])
def test_a_program_that_exec_would_refuse_is_named_and_nothing_is_sent(run, tmp_path, content, status, line):
    (tmp_path / "web").write_bytes(content)
    (tmp_path / "web").chmod(0o755)
    out = supervised(run, [], program=["/opt/web"], binds=[(str(tmp_path / "web"), "/opt/web")])
    assert (out.status, out.messages, out.requests) == (status, [f'run "/opt/web": {line}'], [])


@pytest.mark.parametrize("pid1", [False, True])
def test_a_standard_error_that_nobody_reads_does_not_hold_the_stop(run, pid1, emulated):
    # The pipe is full from the start and read only once the deregistration
    # has reached the agent, during the drain: each line before is dropped
    # within its bound, and the count stands before the next one.
    out = supervised(run, ["started", "TERM", "deregistered", 0.5, "read_stderr"], full_stderr=True, pid1=pid1,
                     env={"API_REGISTRY_DRAIN": "2s"})
    assert [r["target"] for r in out.requests] == [REGISTER, DEREGISTER]
    assert (out.status, out.messages) == (3, ["5 log lines were dropped: standard error was not being read",
                                              "Passing SIGTERM on to the service", "The service exited with status 3"])
    # The drain's 2s and the lines' own bounds, with slack: not a line's
    # wait for a reader that never comes.
    assert out.elapsed < (30 if emulated else 12), out.elapsed
    assert out.child[-1] == {**out.child[-1], "signal": "SIGTERM", "deregistered": True}


@pytest.mark.parametrize("pid1", [False, True])
def test_a_service_started_from_a_terminal_has_its_foreground(run, pid1):
    # It reads the terminal (in the background, it would be stopped), and
    # the terminal's Ctrl-C is its own; its end deregisters, and the
    # supervisor takes the terminal back.
    out = supervised(run, ["started", "type:hello\n", "read", "type:\x03"], child_args=["--read-terminal"],
                     terminal=True, pid1=pid1,
                     launcher=["/usr/bin/python3", "-c", TERMINAL, "leader" if pid1 else "shell"])
    assert [(e["event"], e.get("text", e.get("signal"))) for e in out.child[1:]] == [
        ("read", "hello\n"), ("signal", "SIGINT")], out.child
    assert (out.status, out.messages[-2:]) == (3, ["The service exited with status 3", "Successfully deregistered"])
    assert out.terminal == (None if pid1 else {"foreground_is_the_supervisors": True})



# The watch: the registration kept true while the service runs, against a
# stand-in agent that remembers what is registered.
WATCH = "/v1/agent/service/web-1"
HELD = f"{WATCH}?hash="
DOCUMENT = b'{"ID": "web-1", "Name": "web", "Address": "192.0.2.10"}'


def targets(out, prefix=""):
    return [r["target"] for r in out.requests if r["target"].startswith(prefix)]


def ticks_while_registered(out, interval):
    """How many heartbeat ticks of `interval` seconds fit between the
    registration and the deregistration as the agent recorded them: a
    count that follows the run's real length, not the test's window."""
    registered = next(r["time"] for r in out.requests if r["target"] == REGISTER)
    deregistered = next(r["time"] for r in out.requests if r["target"] == DEREGISTER)
    return (deregistered - registered) / interval


def test_an_agent_that_forgets_gets_the_registration_again(run):
    out = supervised(run, ["started", "until:2:/register", 0.3, "TERM"], watch=True,
                     listeners=[agent(registry=True, events=[{"at": 1.0, "do": "forget"}])])
    registrations = [r for r in out.requests if r["target"] == REGISTER]
    assert [r["body"] for r in registrations] == [DOCUMENT, DOCUMENT]
    # Back within a second or so of the agent forgetting: the dropped look's
    # pause, then one look that finds nothing.
    forgot = next(r["time"] for r in out.records if r.get("event") == "forget")
    assert registrations[1]["time"] - forgot < 2.5, registrations[1]["time"] - forgot
    # The held look's connection dropped: libcurl sends it again on a new
    # one at once, or the watch pauses first and says so.
    lost = [m for m in out.messages if m.startswith("Lost contact with the agent: ")]
    assert all(re.fullmatch(re.escape(f'Lost contact with the agent: Get "https://registry:8501{HELD}') +
                            r'\w+&wait=300s": .*; watching again in \S+', m) for m in lost), lost
    kept = [m for m in out.messages[2:] if m not in lost and m != "The agent answers again"]
    assert len(lost) <= 1 and out.messages.count("The agent answers again") == len(lost)
    assert kept == ['Service "web-1" is no longer registered with the agent: registering again', "Successfully registered", "Received SIGTERM: deregistering before the service stops",
                    "Successfully deregistered", "Passing SIGTERM on to the service",
                    "The service exited with status 3"], out.messages
    # The first look of each round is answered at once; the next ones are held.
    assert targets(out, WATCH)[0] == WATCH and targets(out, HELD)


def test_an_agent_that_restarts_with_its_data_is_only_watched_again(run):
    out = supervised(run, ["started", "until:1:down", 3.5, "TERM"], watch=True,
                     listeners=[agent(registry=True, events=[{"at": 1.0, "do": "down", "for": 0.5}])])
    assert targets(out, REGISTER) == [REGISTER]
    lines = out.messages[2:-4]
    assert len(lines) == 2 and lines[0].startswith("Lost contact with the agent: ") and \
        lines[1] == "The agent answers again", out.messages


def test_a_service_removed_by_hand_is_registered_again_within_the_rate_limit(run):
    # Removed four times in two seconds: registered again twice at once,
    # then not before 30 s.
    removals = [{"at": t, "do": "remove", "id": "web-1"} for t in (1.0, 1.5, 2.0, 2.5)]
    out = supervised(run, ["started", "until:4:remove", 1.0, "TERM"], watch=True,
                     listeners=[agent(registry=True, events=removals)])
    assert targets(out, REGISTER) == [REGISTER] * 3
    assert out.messages.count('Service "web-1" is no longer registered with the agent: registering again') == 3
    assert out.status == 3 and targets(out)[-1] == DEREGISTER


def test_a_stop_during_a_held_look_deregisters_at_once(run):
    out = supervised(run, ["started", "until:1:hash=", 0.5, "TERM"], watch=True, listeners=[agent(registry=True)])
    assert targets(out) == [REGISTER, WATCH, targets(out, HELD)[0], DEREGISTER]
    # The looks share one connection.
    assert out.requests[1]["peer_port"] == out.requests[2]["peer_port"]
    received, started = out.child[-1], out.child[0]
    assert received["deregistered"] and received["time"] - started["time"] < 3, out.child
    assert out.messages[2:] == ["Received SIGTERM: deregistering before the service stops", "Successfully deregistered",
                                "Passing SIGTERM on to the service", "The service exited with status 3"]


def test_a_rotated_token_is_used_from_then_on(run):
    # The agent quotes the token that it refuses in its answer: the line
    # that carries the answer masks the rotated token, which the log only
    # learnt from the file.
    old, new = "6f2b9c1e-old0-4c3b-9a8f-7e6d5c4b3a21", "0a1b2c3d-new0-4e5f-8a9b-0c1d2e3f4a5b"
    out = supervised(run, ["started", "write:/case/token:" + new, "until:2:/register", 0.3, "TERM"], watch=True,
                     env={"API_REGISTRY_TOKEN_FILE": "/case/token"}, files={"/case/token": old},
                     listeners=[agent(registry=True, events=[{"at": 1.5, "do": "forget"}], echo_token=DEREGISTER)])
    tokens = [(r["target"].split("?")[0], dict(r["headers"])["X-Consul-Token"]) for r in out.requests]
    assert [t for t in tokens if t[0] != WATCH] == [("/v1/agent/service/register", old),
                                                     ("/v1/agent/service/register", new), (DEREGISTER, new)], tokens
    assert f'Put "https://registry:8501{DEREGISTER}": agent answered with status 403: ACL not found for token "***"' \
        in out.messages, out.messages
    assert old not in out.stderr.decode() and new not in out.stderr.decode()


def test_a_rotated_token_reaches_the_stop_with_the_watch_off(run):
    # No look refreshes the token in between: the stop's own requests read
    # the file as it is then.
    old, new = "6f2b9c1e-old0-4c3b-9a8f-7e6d5c4b3a21", "0a1b2c3d-new0-4e5f-8a9b-0c1d2e3f4a5b"
    out = supervised(run, ["started", "write:/case/token:" + new, 0.2, "TERM"],
                     env={"API_REGISTRY_TOKEN_FILE": "/case/token", "API_REGISTRY_MAINTENANCE": "1"},
                     files={"/case/token": old})
    tokens = [(r["target"].split("?")[0], dict(r["headers"])["X-Consul-Token"]) for r in out.requests]
    assert tokens == [("/v1/agent/service/register", old), ("/v1/agent/service/maintenance/web-1", new),
                      (DEREGISTER, new)], tokens


@pytest.mark.parametrize("env, line", [
    ({"API_REGISTRY_WATCH": "yes"},
     'API_REGISTRY_WATCH is neither on, off nor poll: "yes"; give 1 or true, 0 or false, or poll'),
    ({"API_REGISTRY_WATCH_WAIT": "500ms"}, 'API_REGISTRY_WATCH_WAIT must be at least 1s and at most 10m: "500ms"'),
    ({"API_REGISTRY_WATCH_WAIT": "11m"}, 'API_REGISTRY_WATCH_WAIT must be at least 1s and at most 10m: "11m"'),
])
def test_watch_settings_that_cannot_be_used_are_refused(run, env, line):
    out = supervised(run, [], env=env, watch=True)
    assert (out.status, out.messages, out.requests, out.child) == (1, [line], [], [])


# The heartbeat: the template's TTL checks passed while the service runs.
@pytest.mark.parametrize("template, checks", [
    (b'{"ID": "web-1", "Name": "web", "Check": {"TTL": "3s"}}', ["service:web-1"]),
    # Numbered among all of the service's checks, "Check" first.
    (b'{"ID": "web-1", "Name": "web", "Check": {"TTL": "3s"}, "Checks": [{"HTTP": "http://x/", "Interval": "9s"}, '
     b'{"TTL": "6s"}]}', ["service:web-1:1", "service:web-1:3"]),
    (b'{"ID": "web-1", "Name": "web", "checks": [{"CheckID": "alive", "TTL": "3s"}, {"id": "ready", "ttl": "6s"}, '
     b'{"ID": "no-ttl", "TTL": null}]}', ["alive", "ready"]),
], ids=["one", "check-and-checks", "named"])
def test_the_heartbeat_passes_the_ttl_checks(run, template, checks):
    out = supervised(run, ["started", 2.5, "TERM"], env={"API_REGISTRY_HEARTBEAT": "1"}, template=template,
                     listeners=[agent(registry=True)])
    passes = [r for r in out.requests if r["target"].startswith("/v1/agent/check/pass/")]
    assert sorted({urllib.parse.unquote(r["target"].split("?")[0].rsplit("/", 1)[1]) for r in passes}) == checks
    pid = out.child[0]["pid"]
    assert all(r["target"].split("?")[1] == f"note=The%20service%20runs%20as%20pid%20{pid}" for r in passes)
    # A third of the shortest TTL: a round at the start, the second at a
    # random point of the first interval, then one a tick; none after the stop.
    ticks = ticks_while_registered(out, 1.0)
    assert (ticks - 1) * len(checks) <= len(passes) <= (ticks + 2) * len(checks), (ticks, passes)
    deregistered = next(r["time"] for r in out.requests if r["target"] == DEREGISTER)
    assert all(r["time"] < deregistered for r in passes)
    assert out.status == 3 and "heartbeat" not in out.stderr.decode()


def test_a_service_that_ends_fails_its_checks_then_is_deregistered(run):
    out = supervised(run, ["started"], env={"API_REGISTRY_HEARTBEAT": "1"}, child_args=["--exit", "7"],
                     template=b'{"ID": "web-1", "Name": "web", "Check": {"TTL": "30s"}}',
                     listeners=[agent(registry=True)])
    after = [r["target"] for r in out.requests if not r["target"].startswith("/v1/agent/check/pass/")]
    assert after[1:] == ["/v1/agent/check/fail/service:web-1?note=The%20service%20exited%20with%20status%207",
                         DEREGISTER]
    assert out.status == 7


def test_a_check_that_the_agent_lost_registers_again(run):
    out = supervised(run, ["started", "until:2:/register", 0.3, "TERM"], env={"API_REGISTRY_HEARTBEAT": "1"},
                     template=b'{"ID": "web-1", "Name": "web", "Check": {"TTL": "3s"}}',
                     listeners=[agent(registry=True, events=[{"at": 1.2, "do": "forget"}])])
    assert [r["body"] for r in out.requests if r["target"] == REGISTER] == [
        b'{"ID": "web-1", "Name": "web", "Check": {"TTL": "3s"}}'] * 2
    assert out.messages[2:4] == ['Service "web-1" is no longer registered with the agent (its check is unknown): '
                                 "registering again", "Successfully registered"], out.messages


def test_poll_keeps_no_connection_from_one_request_to_the_next(run):
    # For more supervisors behind one address than the agent's limit allows:
    # every request, the heartbeat's passes too, on a connection of its own.
    out = supervised(run, ["started", 2.5, "TERM"], watch=True,
                     env={"API_REGISTRY_HEARTBEAT": "1", "API_REGISTRY_WATCH": "poll"},
                     template=b'{"ID": "web-1", "Name": "web", "Check": {"TTL": "3s"}}',
                     listeners=[agent(registry=True)])
    ports = [r["peer_port"] for r in out.requests]
    assert len(targets(out, "/v1/agent/check/pass/")) >= 2 and targets(out)[-1] == DEREGISTER, targets(out)
    assert len(set(ports)) == len(ports) and out.status == 3, ports


@pytest.mark.waits_out_a_bound
def test_poll_looks_every_30_s_without_holding_and_finds_a_loss(run):
    out = supervised(run, ["started", 33.0, "TERM"], watch=True,
                     env={"API_REGISTRY_WATCH": "poll"}, timeout=60,
                     listeners=[agent(registry=True, events=[{"at": 1.0, "do": "forget"}])])
    looks = [r for r in out.requests if r["target"].startswith(WATCH)]
    assert looks and all("hash=" not in r["target"] and "wait=" not in r["target"] for r in looks), targets(out)
    registered = [r["time"] for r in out.requests if r["target"] == REGISTER]
    # Found by the next look, 30 s after the last, not by a held one.
    assert len(registered) == 2 and 25 < registered[1] - registered[0] < 40, targets(out)
    assert targets(out)[-1] == DEREGISTER and out.status == 3, out.messages


def test_a_heartbeat_without_a_ttl_check_is_refused_and_the_dry_run_names_its_checks(run):
    out = supervised(run, [], env={"API_REGISTRY_HEARTBEAT": "1"})
    assert (out.status, out.requests, out.child) == (1, [], [])
    assert out.messages == ['/.app.config: API_REGISTRY_HEARTBEAT is on, but the document has no check with a "TTL" '
                            "for it to pass"]
    out = run(template=b'{"ID": "web-1", "Name": "web", "Checks": [{"TTL": "15s"}, {"TTL": "9s", "ID": "b"}]}',
              args=["--dry-run", "--", "sleep", "1"], env={"PATH": "/usr/bin:/bin", "API_REGISTRY_HEARTBEAT": "1"},
              listeners=[agent()])
    assert out.status == 0 and 'Would pass the checks "service:web-1:1", "b" every 3s' in out.messages


def test_the_watch_and_the_heartbeat_share_the_loop(run):
    # A look is held no longer than the heartbeat's interval, a third of 10 s
    # (over HTTP/2: over HTTP/1.1 with the heartbeat no look is held).
    out = supervised(run, ["started", 4.5, "TERM"], watch=True, env={"API_REGISTRY_HEARTBEAT": "1"},
                     template=b'{"ID": "web-1", "Name": "web", "Check": {"TTL": "10s"}}',
                     listeners=[agent(registry=True, http2=True)])
    # The second pass at a random point of the interval, then one an interval.
    passes = [r["time"] for r in out.requests if r["target"].startswith("/v1/agent/check/pass/service:web-1")]
    assert 2 <= len(passes) <= 3 and passes[1] - passes[0] <= 3.333 + 0.3, passes
    assert all(abs(b - a - 3.333) < 0.3 for a, b in zip(passes[1:], passes[2:])), passes
    assert any(t.endswith("&wait=3333ms") for t in targets(out, HELD)), targets(out)
    assert out.messages[2:] == ["Received SIGTERM: deregistering before the service stops", "Successfully deregistered",
                                "Passing SIGTERM on to the service", "The service exited with status 3"]


def test_the_heartbeat_goes_on_while_the_watch_waits_for_the_agent(run):
    # Looks answered 500 pause 1, 2, then 4 s; the passes keep their second.
    out = supervised(run, ["started", 6, "TERM"], watch=True, env={"API_REGISTRY_HEARTBEAT": "1"},
                     template=b'{"ID": "web-1", "Name": "web", "Check": {"TTL": "3s"}}',
                     listeners=[agent(registry=True, watch_replies=[{"status": 500, "body": "restarting"}])])
    ticks = ticks_while_registered(out, 1.0)
    assert ticks - 1 <= len(targets(out, "/v1/agent/check/pass/")) <= ticks + 2, (ticks, targets(out))
    assert len([m for m in out.messages if m.startswith("Lost contact with the agent: ")]) == 1, out.messages


@pytest.mark.parametrize("socket", ["/case/notify", "@register-service-notify"])
@pytest.mark.parametrize("ending", ["stop", "own end"])
def test_the_service_manager_is_told_when_the_service_can_be_found_and_when_it_goes(run, socket, ending):
    # The registration's answer is late: READY=1 comes only once it has
    # come, and STOPPING=1 before the registry hears of the stop.
    steps, child_args = (["started", "notified:READY=1", "TERM"], []) if ending == "stop" else ([], ["--exit", "7"])
    out = supervised(run, steps, child_args=child_args, notify=socket,
                     listeners=[agent(replies=[{"status": 200, "delay": 1}, {"status": 200}])])
    ready, stopping = out.notified
    registration, deregistration = out.requests
    assert ready["text"] == 'READY=1\nSTATUS=Registered "web-1"'
    assert stopping["text"] == ("STOPPING=1\nSTATUS=" + ("Received SIGTERM: deregistering before the service stops"
                                                       if ending == "stop" else
                                                       "The service exited with status 7: deregistering"))
    assert ready["time"] >= registration["time"] + 1 and stopping["time"] <= deregistration["time"], out.notified
    assert out.status == (3 if ending == "stop" else 7)
    # The supervisor speaks for the service, which has no NOTIFY_SOCKET.
    assert out.child[0]["notify_socket"] is None
    assert "NOTIFY_SOCKET" not in out.stderr.decode()


def test_a_service_manager_that_cannot_be_told_is_one_warning(run):
    out = supervised(run, ["started", "TERM"], notify_env="/case/nobody-listens")
    assert out.status == 3 and [r["target"] for r in out.requests] == [REGISTER, DEREGISTER]
    assert [m for m in out.messages if "NOTIFY_SOCKET" in m] == [
        'Cannot tell the service manager through NOTIFY_SOCKET "/case/nobody-listens": no such file or directory; '
        "the service manager is not told"]


def test_the_service_manager_hears_of_each_change_of_the_registration_once(run):
    # The agent is away for half a second: lost, then registered again, each
    # said once however many looks and pauses came between.
    out = supervised(run, ["started", "until:1:down", 3.5, "TERM"], watch=True, notify="/case/notify",
                     listeners=[agent(registry=True, events=[{"at": 1.0, "do": "down", "for": 0.5}])])
    assert [n["text"] for n in out.notified] == [
        'READY=1\nSTATUS=Registered "web-1"', "STATUS=Lost contact with the agent", 'STATUS=Registered "web-1"',
        "STOPPING=1\nSTATUS=Received SIGTERM: deregistering before the service stops"], out.messages
