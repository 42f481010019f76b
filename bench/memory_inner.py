#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""One run of the memory breakdown, inside its sandbox, beside the scripted
agent: starts each build's supervisor with `sleep` as its service, waits
until its watch holds the first look, and reads where its private pages are
(/proc/PID/smaps, mapping by mapping) and the CPU time that it spent
meanwhile. Writes /case/memory.json.

    memory_inner.py JSON   {"tools": {"name": "/bench-bin/x", ...}, "port": 8501, "heartbeat": bool, "ttl": "30s",
                            "settle": 3, "rounds": 3}
"""
import json
import signal
import subprocess
import sys
import time


def mappings(pid):
    """Each mapping of `pid` with its sizes in KiB: (name, perms, fields)."""
    out, current = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and not head[0].endswith(":"):
                name = head[5] if len(head) > 5 else "[anonymous]"
                current = {"name": name, "perms": head[1], "size": 0}
                out.append(current)
            elif head[0].endswith(":") and len(head) >= 2 and head[1].isdigit():
                current[head[0][:-1]] = int(head[1])
    return out


def cpu_ns(pid):
    """The CPU time of process `pid` so far, as the scheduler counts it."""
    return int(open(f"/proc/{pid}/schedstat").read().split()[0])


def measure(argv, env, settle):
    tool = subprocess.Popen([argv, "--", "/usr/bin/sleep", "infinity"], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for line in iter(tool.stderr.readline, b""):
        if b"Started" in line:
            break
    started = cpu_ns(tool.pid)
    time.sleep(settle)
    cpu = cpu_ns(tool.pid) - started
    found = mappings(tool.pid)
    rollup = {}
    with open(f"/proc/{tool.pid}/smaps_rollup") as f:
        for line in f:
            head = line.split()
            if head[0].endswith(":") and len(head) >= 2 and head[1].isdigit():
                rollup[head[0][:-1]] = int(head[1])
    tool.send_signal(signal.SIGTERM)
    tool.stderr.read()
    tool.wait()
    return {"mappings": found, "rollup": rollup, "cpu_ns": cpu}


def main():
    plan = json.loads(sys.argv[1])
    env = {"PATH": "/usr/bin:/bin", "API_REGISTRY_PORT": str(plan["port"]), "API_REGISTRY_TEMPLATE": "/tmp/template.json"}
    document = {"ID": "web-1", "Name": "web", "Address": "__IP__", "Port": 8080}
    if plan.get("heartbeat"):
        env["API_REGISTRY_HEARTBEAT"] = "1"
        document["Check"] = {"TTL": plan.get("ttl", "30s")}
    open("/tmp/template.json", "w").write(json.dumps(document))
    result = {}
    for name, tool in plan["tools"].items():
        result[name] = [measure(tool["argv"], {**env, **tool["env"]}, plan.get("settle", 3))
                        for _ in range(plan.get("rounds", 3))]
    json.dump(result, open("/case/memory.json", "w"))


if __name__ == "__main__":
    main()
