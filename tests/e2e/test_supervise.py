# SPDX-License-Identifier: Apache-2.0
"""Supervisor mode, `register-service -- PROGRAM`: registers, runs the
service as its child, passes signals on, and at a stop deregisters first,
drains, and only then passes the stop on. The service is the tests' own
child.py, which records what it was started with and what it receives; a
runtime stand-in starts the supervisor, as PID 1 of its own namespace or
not, and signals it once the service is up."""
import json
import os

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
# and writes the zombies it saw among the supervisor's children.
RUNTIME = r"""
import json, os, signal, subprocess, sys, time
plan = json.loads(sys.argv[1])
signal.signal(signal.SIGINT, signal.SIG_DFL)
prefix = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child"] if plan["pid1"] else []
supervisor = subprocess.Popen(prefix + plan["argv"], preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_SETMASK, []))
def wait_for(path, seconds=20):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path) and time.monotonic() < deadline and supervisor.poll() is None:
        time.sleep(0.02)
zombies = []
for step in plan["steps"]:
    if step == "started":
        wait_for("/case/child.started")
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
    elif isinstance(step, (int, float)):
        time.sleep(step)
    else:
        target = supervisor.pid
        if plan["pid1"]:  # the supervisor is unshare's child
            target = int(open(f"/proc/{supervisor.pid}/task/{supervisor.pid}/children").read().split()[0])
        os.kill(target, getattr(signal, "SIG" + step))
status = supervisor.wait()
json.dump(zombies, open("/case/zombies.json", "w"))
sys.exit(status if status >= 0 else 128 - status)
"""


def supervised(run, steps, child_args=(), env=None, listeners=None, pid1=False, program=None, **fields):
    argv = ["/sut/register-service", "--", *(program if program is not None else [*CHILD, *child_args])]
    out = run(template=TEMPLATE, listeners=listeners if listeners is not None else [agent()],
              env={"PATH": "/usr/bin:/bin", **(env or {})}, command="/usr/bin/python3",
              args=["-c", RUNTIME, json.dumps({"argv": argv, "steps": steps, "pid1": pid1})], **fields)
    path = os.path.join(out.case_dir, "child.jsonl")
    out.child = [json.loads(line) for line in open(path)] if os.path.exists(path) else []
    zombies = os.path.join(out.case_dir, "zombies.json")
    out.zombies = json.load(open(zombies)) if os.path.exists(zombies) else []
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
                                              "Successfully deregistered", "The service exited with status 3"])
    assert [r["target"] for r in out.requests] == [REGISTER, DEREGISTER]
    assert out.requests[0]["body"] == b'{"ID": "web-1", "Name": "web", "Address": "192.0.2.10"}'
    assert TOKEN not in out.stderr.decode()
    # Its own process group, an empty signal mask, no signal ignored, and
    # the descriptors the supervisor was given (standard input, output, error).
    assert started["pgid"] == started["pid"]
    status = dict(line.split(":\t") for line in started["status"].splitlines() if line.startswith("Sig"))
    assert (status["SigBlk"], status["SigIgn"]) == ("0000000000000000", "0000000000000000"), status
    assert started["fds"] == [0, 1, 2]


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
def test_no_zombie_is_left(run, pid1):
    out = supervised(run, ["started", "zombies", "TERM"], child_args=["--orphan"], pid1=pid1)
    assert out.status == 3 and out.zombies == []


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
def test_a_stop_during_the_wait_leaves_nothing_registered(run, listener, undone):
    out = supervised(run, [1.5, "TERM"], env={"API_REGISTRY_WAIT": "2m"}, listeners=[listener])
    assert out.status == 143 and out.child == []
    assert out.elapsed < 5, out.elapsed
    assert "Received SIGTERM before the service started" in out.messages
    assert [r["target"] for r in out.requests] == ([REGISTER, DEREGISTER] if undone else [])
    assert any("deregistered" in m for m in out.messages) == undone, out.messages


def test_a_stop_during_the_hosts_own_lookup_ends_it_at_once(run):
    out = supervised(run, [1, "TERM"], hostname="web-dns", dns=Dns(silent=True),
                     resolv="options timeout:15 attempts:2\n")
    assert (out.status, out.requests, out.child) == (143, [], [])
    assert out.messages == ["Received SIGTERM before the service started: nothing was registered"]
    assert out.elapsed < 3, out.elapsed


def test_a_stop_before_anything_is_sent_sends_nothing(run):
    out = supervised(run, ["TERM"], env={"API_REGISTRY_TOKEN_FILE": "/case/fifo"}, listeners=[agent()])
    assert out.status in (1, 143) and out.child == [] and out.requests == []


def test_maintenance_and_the_drain_come_before_the_stop(run):
    out = supervised(run, ["started", "TERM"], env={"API_REGISTRY_MAINTENANCE": "1", "API_REGISTRY_DRAIN": "1s"})
    assert [r["target"] for r in out.requests] == [
        REGISTER, "/v1/agent/service/maintenance/web-1?enable=true&reason=The%20service%20is%20stopping", DEREGISTER]
    received = out.child[-1]
    assert received["signal"] == "SIGTERM" and received["deregistered"]
    assert out.status == 3 and 'Service "web-1" is in maintenance mode' in out.messages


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
    out = supervised(run, ["started", "TERM"], child_args=["--ignore-term"], env={"API_REGISTRY_STOP_GRACE": "1s"})
    assert out.status == 137
    assert out.messages[-2:] == ["The service did not stop within API_REGISTRY_STOP_GRACE: sending SIGKILL",
                                 "The service was ended by SIGKILL"]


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
