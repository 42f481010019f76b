#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Where an idle supervisor's private pages go: each build's supervisor,
its watch holding the first look at the scripted agent, read mapping by
mapping from /proc/PID/smaps (the median of a few runs). The heap, the
stack, the executable's own data and each shared library's relocated data
are summed apart, so that a change's effect shows where it lands.

    memory.py --tool NAME=PATH [--tool NAME=PATH ...] [--env NAME:VARIABLE=VALUE ...]
              [--heartbeat [--ttl T]] [--rounds N] [--settle S] [--top N]

A read-only mapping of a file with private dirty pages is named "relro":
the loader relocated it, then made it read-only. "[anonymous]" holds a
library's zeroed data past its file, thread stacks and threads' arenas.
"""
import argparse
import json
import os
import statistics
import subprocess
import tempfile

from harness import Case, Peers, Sandbox, agent, pki, sandbox

HERE = os.path.dirname(os.path.abspath(__file__))
PORT = 8501


def group(mapping, executable):
    """The part of the process that a mapping is."""
    name = mapping["name"]
    if name in ("[heap]", "[stack]", "[anonymous]"):
        return name
    if name.startswith("["):
        return "[kernel's]"
    base = os.path.basename(name)
    if name == executable:
        base = "register-service"
    return base + (" data" if "w" in mapping["perms"] else " relro" if mapping.get("Private_Dirty") else " text")


def summary(runs, executable):
    """Per group: the median of private dirty KiB over the runs."""
    groups = {}
    for run in runs:
        sums = {}
        for mapping in run["mappings"]:
            key = group(mapping, executable)
            sums[key] = sums.get(key, 0) + mapping.get("Private_Dirty", 0)
        for key, value in sums.items():
            groups.setdefault(key, []).append(value)
    return {key: statistics.median(values + [0] * (len(runs) - len(values))) for key, values in groups.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", action="append", required=True, help="NAME=PATH of a build of register-service")
    parser.add_argument("--env", action="append", default=[],
                        help="NAME:VARIABLE=VALUE, an environment variable for that build's runs alone")
    parser.add_argument("--heartbeat", action="store_true")
    parser.add_argument("--ttl", default="30s", help="the TTL of the heartbeat's check (a pass every third of it)")
    parser.add_argument("--top", type=int, default=12, help="the largest parts to name, the rest summed")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--settle", type=float, default=3, help="seconds after the service's start")
    args = parser.parse_args()

    tools = dict(given.split("=", 1) for given in args.tool)
    work = tempfile.mkdtemp(prefix="register-memory-")
    pki.main(os.path.join(work, "pki"))
    binds = [(os.path.join(HERE, "memory_inner.py"), "/bench/memory_inner.py")]
    inside = {}
    for index, (name, path) in enumerate(tools.items()):
        inside[name] = f"/bench-bin/tool-{index}"
        binds.append((os.path.abspath(path), inside[name]))
    extra = {}
    for given in args.env:
        name, setting = given.split(":", 1)
        variable, value = setting.split("=", 1)
        extra.setdefault(name, {})[variable] = value
    plan = {"tools": {name: {"argv": argv, "env": extra.get(name, {})} for name, argv in inside.items()},
            "port": PORT, "heartbeat": args.heartbeat, "ttl": args.ttl, "rounds": args.rounds, "settle": args.settle}
    case_dir = os.path.join(work, "case")
    argv = sandbox.prepare(case_dir, next(iter(tools.values())), os.path.join(work, "pki"), Sandbox(binds=binds),
                           Peers(listeners=[agent(port=PORT, registry=True)]),
                           Case(command="/usr/bin/python3", args=["/bench/memory_inner.py", json.dumps(plan)],
                                env={"PATH": "/usr/bin:/bin"}, timeout=600))
    done = subprocess.run(argv, capture_output=True)
    path = os.path.join(case_dir, "memory.json")
    if not os.path.exists(path):
        raise SystemExit(f"the run failed ({done.returncode}): {done.stderr.decode(errors='replace')[-2000:]}")
    result = json.load(open(path))
    for name, runs in result.items():
        rollup = lambda key: statistics.median(r["rollup"].get(key, 0) for r in runs)
        print(f"{name}: {rollup('Private_Dirty') / 1024:.2f} MiB private dirty, "
              f"{(rollup('Private_Dirty') + rollup('Private_Clean')) / 1024:.2f} MiB private, "
              f"{rollup('Pss') / 1024:.2f} MiB Pss, {rollup('Rss') / 1024:.2f} MiB RSS; "
              f"{statistics.median(r['cpu_ns'] for r in runs) / 1e6:.2f} ms of CPU in the {args.settle:g} s after "
              "the service's start")
        parts = sorted(summary(runs, inside[name]).items(), key=lambda kv: -kv[1])
        for key, kib in parts[:args.top]:
            if kib:
                print(f"  {kib:6.0f} KiB  {key}")
        if rest := sum(kib for _, kib in parts[args.top:]):
            print(f"  {rest:6.0f} KiB  the other {len(parts) - args.top} parts")
    subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
