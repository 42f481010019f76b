# SPDX-License-Identifier: Apache-2.0
"""Runs inside the sandbox: starts the case's peers, waits until they
listen, and then either runs the tool once with the case's environment and
writes what happened to /case/result.json, or, in measuring mode, times the
case's commands round after round (wall time and peak RSS from wait4),
counts one run of each under callgrind, and writes /case/bench.json.

    python3 -m harness.inner /case/case.json
"""
import base64
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

from harness.case import load
from harness.peers import Running



def cpu_ticks(pid):
    """The CPU time of process `pid` so far, in clock ticks (user and system)."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])

def run_once(case):
    # Without capabilities even root meets file permissions.
    prefix = ["setpriv", "--bounding-set=-all", "--inh-caps=-all", "--"] if case.drop_caps else []
    command = case.command
    if os.path.isdir("/case/minroot"):  # the same network and host name, in a root of next to nothing
        # chroot execs the tool itself, so that a signal sent to it is the tool's.
        prefix += ["/usr/sbin/chroot", "/case/minroot"] if case.signals else ["bwrap", "--ro-bind", "/case/minroot", "/", "--"]
        command = "/usr/bin/" + os.path.basename(command)
    started = time.monotonic()
    tool = subprocess.Popen([*prefix, command, *case.args], env=case.env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    stderr, stdout = [], []
    readers = [threading.Thread(target=_read_lines, args=(tool, stderr, list(case.signals)), daemon=True),
               threading.Thread(target=lambda: stdout.append(tool.stdout.read()), daemon=True)]
    for reader in readers:
        reader.start()
    try:
        tool.wait(timeout=case.timeout)
    except subprocess.TimeoutExpired:
        tool.kill()
        raise
    for reader in readers:
        reader.join(timeout=5)
    stdout = b"".join(stdout)
    elapsed = time.monotonic() - started
    _wait_for_peer_logs()
    return {"status": tool.returncode, "stdout": base64.b64encode(stdout).decode(),
            "stderr": base64.b64encode(b"".join(stderr)).decode(), "elapsed": elapsed}


def _wait_for_peer_logs():
    """The scripted agent records a request before it answers, so its record
    is written once the tool has its answer. nginx and tinyproxy write their
    logs as they finish a request, just after answering: their logs are
    waited for until they stop growing."""
    logs = [path for path in ("/case/nginx/access.log", "/case/tinyproxy.log")
            if os.path.exists(os.path.dirname(path) + ("/nginx.conf" if "nginx" in path else "/tinyproxy.conf"))]
    if not logs:
        return
    size = lambda path: os.path.getsize(path) if os.path.exists(path) else -1
    deadline = time.monotonic() + 1
    sizes = [size(path) for path in logs]
    while time.monotonic() < deadline:
        time.sleep(0.03)
        now = [size(path) for path in logs]
        if now == sizes:
            return
        sizes = now


def _read_lines(tool, lines, signals):
    """Collects the tool's standard error, and sends each of `signals` once
    a line holds its text."""
    for line in iter(tool.stderr.readline, b""):
        lines.append(line)
        while signals and signals[0][0].encode() in line:
            os.kill(tool.pid, getattr(signal, "SIG" + signals.pop(0)[1]))


def measure(argv, env):
    """Wall time in seconds and peak RSS in KiB of one run, as the small
    static `measure` sees them from fork to wait4."""
    done = subprocess.run(["/bench-bin/measure", *argv], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True)
    ns, rss, status = (int(v) for v in done.stdout.split()[-3:])
    if status != 0:
        raise SystemExit(f"{argv[0]} failed with status {status}")
    return ns / 1e9, rss


def run_measured(case):
    commands, env = case.measure["commands"], case.env
    for argv in commands.values():  # warm the page cache, and check that each one registers
        measure(argv, env)
    samples = {name: [] for name in commands}
    names = list(commands)
    for round_ in range(case.measure["rounds"]):
        shift = round_ % len(names)
        for name in names[shift:] + names[:shift]:
            samples[name].append(measure(commands[name], env))
    instructions = {}
    for name, argv in commands.items():
        if name == "baseline":
            continue
        done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/tmp/callgrind.out", *argv],
                              env=env, capture_output=True, text=True)
        found = re.search(r"Collected : (\d+)", done.stderr)
        instructions[name] = int(found.group(1)) if found else None
    # A build for another machine: the instructions that it executes under
    # its emulator, one traced a block (a wall time there means nothing).
    for name, argv in (case.measure.get("emulated") or {}).items():
        traced = subprocess.Popen([case.measure["emulator"], "-singlestep", "-d", "nochain,exec", "-D", "/dev/stdout",
                                   *argv], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        instructions[name] = sum(1 for line in traced.stdout if line.startswith(b"Trace "))
        if traced.wait() != 0:
            raise SystemExit(f"{argv[0]} failed under the emulator")
    result = {"samples": samples, "instructions": instructions}
    if case.measure.get("supervise"):
        # Against the scripted agent that remembers, so that the watch holds
        # its look meanwhile, as by default.
        watched = {**env, "API_REGISTRY_PORT": str(case.measure["watch_port"])}
        result["supervise"] = {name: [measure_supervisor(argv, watched) for _ in range(case.measure.get("stops", 5))]
                               for name, argv in case.measure["supervise"].items()}
        # The same stop with the watch off: what the held look costs it.
        first = next(iter(case.measure["supervise"].values()))
        result["unwatched_stop_s"] = [measure_supervisor(first, {**watched, "API_REGISTRY_WATCH": "0"})["stop_s"]
                                      for _ in range(case.measure.get("stops", 5))]
        result["recovery_s"] = measure_recovery(next(iter(case.measure["supervise"].values())),
                                                {**env, "API_REGISTRY_PORT": str(case.measure["forget_port"])})
        result["probing"] = measure_probing(first, watched)
        result["ready_to_put_s"] = [measure_ready_to_put(first, watched, 1.3 + 0.17 * i) for i in range(5)]
        result["heartbeat"] = {kind: measure_heartbeat(first, watched, kind == "health") for kind in ("alone", "health")}
        # What the stop and the recovery are compared with: a deregister-service
        # run against the same agent, each after a registration there.
        if case.measure.get("deregister"):
            result["deregister_same_agent_s"] = []
            for _ in range(case.measure.get("stops", 5)):
                measure(first, watched)
                result["deregister_same_agent_s"].append(measure(case.measure["deregister"], watched)[0])
    return result


# The service for the supervisor's measurement: it notes when its TERM came.
SERVICE = """
import signal, sys, time
def stop(*_):
    open("/tmp/term.ns", "w").write(str(time.monotonic_ns()))
    sys.exit(0)
signal.signal(signal.SIGTERM, stop)
while True:
    time.sleep(1)
"""


def measure_supervisor(argv, env):
    """The supervisor with a service that runs until its stop: its private
    memory and CPU time while the service runs, and the time from its TERM
    to the service's."""
    tool = subprocess.Popen([*argv, "--", "/usr/bin/python3", "-c", SERVICE], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for line in iter(tool.stderr.readline, b""):
        if b"Started" in line:
            break
    time.sleep(0.5)

    rollup = {line.split()[0]: int(line.split()[1]) for line in open(f"/proc/{tool.pid}/smaps_rollup")
              if line.startswith(("Private_Dirty:", "Private_Clean:"))}
    dirty = rollup["Private_Dirty:"]
    private = dirty + rollup["Private_Clean:"]
    before = cpu_ticks(tool.pid)
    since = time.time()
    time.sleep(3)
    idle_ticks = cpu_ticks(tool.pid) - before
    looks = sum(1 for r in records() if r.get("target", "").startswith("/v1/agent/service/web-") and r["time"] >= since)
    signalled = time.monotonic_ns()
    tool.send_signal(signal.SIGTERM)
    tool.stderr.read()
    tool.wait()
    stop_ns = int(open("/tmp/term.ns").read()) - signalled
    return {"private_dirty_kib": dirty, "private_kib": private, "idle_cpu_ticks": idle_ticks, "stop_s": stop_ns / 1e9,
            "idle_looks": looks}


def private_kib(pid):
    rollup = {line.split()[0]: int(line.split()[1]) for line in open(f"/proc/{pid}/smaps_rollup")
              if line.startswith(("Private_Dirty:", "Private_Clean:"))}
    return rollup["Private_Dirty:"], rollup["Private_Dirty:"] + rollup["Private_Clean:"]


def measure_probing(argv, env, seconds=30):
    """The supervisor while its readiness probe finds nothing (tcp, once a
    second, a port that nothing listens on): its private memory and its CPU
    time in clock ticks over `seconds`."""
    tool = subprocess.Popen([*argv, "--", "/usr/bin/python3", "-c", SERVICE], stdin=subprocess.DEVNULL,
                            env={**env, "API_REGISTRY_READY": "tcp:9"}, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    for line in iter(tool.stderr.readline, b""):
        if b"Waiting for the service" in line:
            break
    time.sleep(1.5)

    def cpu_ns():  # on the CPU, as the scheduler counts it: finer than the ticks
        return int(open(f"/proc/{tool.pid}/schedstat").read().split()[0])

    dirty, private = private_kib(tool.pid)
    before, before_ns = cpu_ticks(tool.pid), cpu_ns()
    time.sleep(seconds)
    ticks, ns = cpu_ticks(tool.pid) - before, cpu_ns() - before_ns
    tool.send_signal(signal.SIGTERM)
    tool.stderr.read()
    tool.wait()
    return {"private_dirty_kib": dirty, "private_kib": private, "cpu_ticks": ticks, "cpu_ns": ns, "seconds": seconds}


# A service that starts listening only after a pause, and notes when.
LATE_SERVICE = """
import signal, socket, sys, time
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
time.sleep(float(sys.argv[1]))
server = socket.create_server(("127.0.0.1", 8090))
open("/tmp/listen.time", "w").write(repr(time.time()))
while True:
    time.sleep(1)
"""


def measure_ready_to_put(argv, env, pause):
    """The time from the service's first listen to the registration's PUT
    reaching the agent, with the readiness probe at its default interval."""
    since = time.time()
    tool = subprocess.Popen([*argv, "--", "/usr/bin/python3", "-c", LATE_SERVICE, str(pause)], stdin=subprocess.DEVNULL,
                            env={**env, "API_REGISTRY_READY": "tcp:8090"}, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    put = None
    while put is None and time.monotonic() < deadline:
        time.sleep(0.05)
        put = next((r["time"] for r in records() if r["time"] >= since
                    and r.get("target", "").startswith("/v1/agent/service/register")), None)
    tool.send_signal(signal.SIGTERM)
    tool.wait()
    return put - float(open("/tmp/listen.time").read())


def measure_heartbeat(argv, env, health, seconds=30):
    """The supervisor passing a TTL check of 3 s (a pass a second) while its
    service listens, with or without a health probe (tcp) before each pass:
    its private memory, and its CPU time over `seconds` as the scheduler
    counts it."""
    open("/tmp/ttl.config", "w").write('{"ID": "bench-ttl", "Name": "bench", "Port": 8090, "Check": {"TTL": "3s"}}')
    tool = subprocess.Popen([*argv, "--", "/usr/bin/python3", "-c", LATE_SERVICE, "0"], stdin=subprocess.DEVNULL,
                            env={**env, "API_REGISTRY_TEMPLATE": "/tmp/ttl.config", "API_REGISTRY_HEARTBEAT": "1",
                                 **({"API_REGISTRY_HEALTH": "tcp"} if health else {})},
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(3)
    dirty, private = private_kib(tool.pid)

    def cpu_ns():
        return int(open(f"/proc/{tool.pid}/schedstat").read().split()[0])

    before = cpu_ns()
    time.sleep(seconds)
    ns = cpu_ns() - before
    tool.send_signal(signal.SIGTERM)
    tool.wait()
    return {"private_dirty_kib": dirty, "private_kib": private, "cpu_ns": ns, "seconds": seconds}


def records():
    return [json.loads(line) for line in open("/case/records.jsonl")]


def measure_recovery(argv, env):
    """The time from an agent forgetting every service to the supervisor's
    registration being back: the listener forgets one second after the
    first registration that it takes."""
    tool = subprocess.Popen([*argv, "--", "/usr/bin/python3", "-c", SERVICE], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    recovery = None
    while recovery is None and time.monotonic() < deadline:
        time.sleep(0.05)
        mine = [r for r in records() if r["listener"] == "forgetful"]
        forgot = [r["time"] for r in mine if r.get("event") == "forget"]
        again = [r["time"] for r in mine if r.get("target", "").startswith("/v1/agent/service/register")][1:]
        if forgot and again:
            recovery = again[0] - forgot[0]
    tool.send_signal(signal.SIGTERM)
    tool.wait()
    return recovery


def main():
    peers, case = load(open(sys.argv[1]).read())
    running = Running(peers)
    try:
        if case.measure:
            json.dump(run_measured(case), open("/case/bench.json", "w"))
        else:
            json.dump(run_once(case), open("/case/result.json", "w"))
    finally:
        running.stop()


if __name__ == "__main__":
    main()
