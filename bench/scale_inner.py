#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""One run of the scale benchmark, inside its sandbox, beside the scripted
agent: starts N supervisors at once, each with its own template and a
`sleep` as its service, all from the same source address; waits until each
has registered or given up; measures the steady state; makes the agent
forget everything and times the registrations' return; stops them all.
Writes /case/scale.json.

    scale_inner.py JSON   {"supervisors": N, "heartbeat": bool, "poll": bool, "port": 8501}
"""
import base64
import json
import os
import signal
import subprocess
import sys
import time

SETTLE = 3  # s after the last registration, before the steady state is measured
WINDOW = 10  # s of steady state
RECOVERY_BOUND = 60  # s to wait for every registration to come back
REGISTRATION_BOUND = 90  # s to wait for every supervisor to register or give up


def template(index, heartbeat):
    document = {"ID": f"web-{index}", "Name": "web", "Address": "__IP__", "Port": 8080}
    if heartbeat:
        document["Check"] = {"TTL": "30s"}
    return json.dumps(document)


def records(since=0.0):
    out = []
    with open("/case/records.jsonl") as f:
        for line in f:
            r = json.loads(line)
            if r["time"] >= since:
                out.append(r)
    return out


def held_connections(port):
    """Established TCP connections whose local end is the agent's port, as
    the kernel counts them (the agent's side of each)."""
    count = 0
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(path) as f:
            next(f)
            for line in f:
                fields = line.split()
                local, state = fields[1], fields[3]
                if state == "01" and int(local.rsplit(":", 1)[1], 16) == port:
                    count += 1
    return count


def private_kib(pid):
    total = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                total += int(line.split()[1])
    return total


def cpu_ticks(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def log_text(index):
    return open(f"/case/supervisor-{index}.log", errors="replace").read()


def main():
    plan = json.loads(sys.argv[1])
    n, port = plan["supervisors"], plan["port"]
    env = {"PATH": "/usr/bin:/bin", "API_REGISTRY_PORT": str(port), "API_REGISTRY_WAIT": "10s"}
    if plan["heartbeat"]:
        env["API_REGISTRY_HEARTBEAT"] = "1"
    if plan["poll"]:
        env["API_REGISTRY_WATCH"] = "poll"
    for index in range(n):
        open(f"/tmp/template-{index}.json", "w").write(template(index, plan["heartbeat"]))

    started = time.time()
    tools = []
    for index in range(n):
        tools.append(subprocess.Popen(["/sut/register-service", "--", "/usr/bin/sleep", "infinity"],
                                      env={**env, "API_REGISTRY_TEMPLATE": f"/tmp/template-{index}.json"},
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=open(f"/case/supervisor-{index}.log", "wb")))

    # Registered: its first success line; given up: it has ended.
    registered_at = {}
    deadline = time.monotonic() + REGISTRATION_BOUND
    while time.monotonic() < deadline:
        for index, tool in enumerate(tools):
            if index not in registered_at and "Successfully registered" in log_text(index):
                registered_at[index] = os.stat(f"/case/supervisor-{index}.log").st_mtime
        if all(i in registered_at or tool.poll() is not None for i, tool in enumerate(tools)):
            break
        time.sleep(0.2)
    running = [i for i, tool in enumerate(tools) if tool.poll() is None and i in registered_at]
    last = max(registered_at.values(), default=started)

    time.sleep(SETTLE)
    pids = [tools[i].pid for i in running]
    memory = [private_kib(pid) for pid in pids]
    ticks_before = sum(cpu_ticks(pid) for pid in pids)
    window_start = time.time()
    held = []
    for _ in range(WINDOW * 2):
        held.append(held_connections(port))
        time.sleep(0.5)
    window_end = time.time()
    requests = [r for r in records(window_start) if "method" in r and r["time"] < window_end]
    ticks = sum(cpu_ticks(pid) for pid in pids) - ticks_before
    kept = sum(1 for i in running if tools[i].poll() is None)
    # Refused: a supervisor that did not register, or one of whose requests
    # failed (its watch, a pass) before the agent forgot; each of its failure
    # lines should name the agent's limit.
    refused, named = 0, 0
    for index in range(n):
        failures = [line for line in log_text(index).splitlines() if 'Put "' in line or 'Get "' in line]
        if index in registered_at and not failures:
            continue
        refused += 1
        named += bool(failures) and all("limits.http_max_conns_per_client" in line for line in failures)

    # The agent forgets every service and drops every connection.
    forget_at = time.time()
    open("/case/forget", "w").close()
    back = None
    expected = {f"web-{i}" for i in running}
    deadline = time.monotonic() + RECOVERY_BOUND
    while time.monotonic() < deadline:
        time.sleep(0.2)
        since = records(forget_at)
        forgot = [r["time"] for r in since if r.get("event") == "forget"]
        if not forgot:
            continue
        again = {}
        for r in since:
            if r.get("target", "").startswith("/v1/agent/service/register") and r["time"] >= forgot[0]:
                try:
                    again.setdefault(json.loads(base64.b64decode(r["body"]))["ID"], r["time"])
                except (ValueError, KeyError):
                    pass
        if expected <= set(again):
            back = max(again[i] for i in expected) - forgot[0]
            break

    for tool in tools:
        if tool.poll() is None:
            tool.send_signal(signal.SIGTERM)
    for tool in tools:
        try:
            tool.wait(timeout=20)
        except subprocess.TimeoutExpired:
            tool.kill()
            tool.wait()

    json.dump({"supervisors": n, "registered": len(registered_at), "running": len(running), "kept": kept,
               "refused": refused, "refused_naming_limit": named,
               "registration_s": last - started,
               "held_median": sorted(held)[len(held) // 2] if held else 0, "held_max": max(held, default=0),
               "requests_per_s": len(requests) / (window_end - window_start),
               "private_kib_each": sum(memory) / len(memory) if memory else 0,
               "cpu_ticks": ticks, "window_s": window_end - window_start,
               "recovery_s": back}, open("/case/scale.json", "w"))


if __name__ == "__main__":
    main()
