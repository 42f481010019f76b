#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""How often the supervisor's own thread wakes, against the scripted agent
in a sandbox: its voluntary context switches, each a sleep that ended.

    bench/wakeups.py --tool PATH [--seconds N] [--rounds N]

- idle: registered, the watch's look held and the heartbeat passing a 3 s
  TTL (a pass a second), over --seconds;
- idle, no watch and no heartbeat: the loop with nothing to do;
- a stop whose deregistration the agent holds: the 4 s after it reached
  the agent, of a 6 s stop timeout;
- a stop whose requests the agent refuses with 503: the attempts and their
  pauses, over the same 4 s.
A wait in poll wakes for what comes; a timer's steps wake at each.
"""
import argparse
import itertools
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e"))

from harness import agent, pki, sandbox  # noqa: E402
from harness.case import split  # noqa: E402
from test_supervise import supervised  # noqa: E402

TTL_TEMPLATE = b'{"ID": "web-1", "Name": "web", "Check": {"TTL": "3s"}}'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="wakeups-bench-")
    pki.main(os.path.join(work, "pki"))
    count = itertools.count()

    def run(**fields):
        return sandbox.run(os.path.join(work, f"run{next(count)}"), os.path.abspath(args.tool),
                           os.path.join(work, "pki"), *split(**fields))

    stop = {"API_REGISTRY_STOP_TIMEOUT": "6s"}
    cases = [
        ("idle, watch and heartbeat", ["started", 1.0, f"wakeups:it:{args.seconds}", "TERM"],
         {"watch": True, "env": {"API_REGISTRY_HEARTBEAT": "1"}, "template": TTL_TEMPLATE,
          "listeners": [agent(registry=True)]}),
        ("idle, nothing kept", ["started", 1.0, f"wakeups:it:{args.seconds}", "TERM"], {}),
        ("stop, deregistration held", ["started", "TERM", "deregistered", "wakeups:it:4"],
         {"env": stop, "listeners": [agent(replies=[{"status": 200}, {"stall": True}])]}),
        ("stop, requests refused", ["started", "TERM", "deregistered", "wakeups:it:4"],
         {"env": stop, "listeners": [agent(replies=[{"status": 200}, {"status": 503}])]}),
    ]
    for name, steps, fields in cases:
        counts = []
        for _ in range(args.rounds):
            out = supervised(run, steps, timeout=int(args.seconds) + 30, **fields)
            counts.append(out.wakeups["it"])
        seconds = args.seconds if name.startswith("idle") else 4
        print(f"wakeups: {name}: median {statistics.median(counts)} in {seconds:g} s "
              f"(runs: {', '.join(map(str, counts))})")


if __name__ == "__main__":
    main()
