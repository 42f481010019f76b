#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The watch's benchmark: the supervisor against the scripted agent in a
sandbox, as the end-to-end suite runs it.

    PYTHONPATH=tests/e2e bench/watch.py --tool PATH [--rounds N] [--outages 1,10,60]

- recovery: the agent restarts without its data, refusing connections for
  each outage's length (and a random part of a second); the time from it listening again to the
  registration's arrival (median and maximum of --rounds each);
- looks per second against an agent that answers every look at once;
- the private memory after 100 token rotations, each read by a look.
"""
import argparse
import itertools
import json
import os
import random
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e"))

from harness import agent, pki, sandbox  # noqa: E402
from harness.case import split  # noqa: E402
from test_supervise import REGISTER, WATCH, supervised  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--outages", default="1,10,60")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="watch-bench-")
    pki.main(os.path.join(work, "pki"))
    count = itertools.count()

    def run(**fields):
        return sandbox.run(os.path.join(work, f"run{next(count)}"), os.path.abspath(args.tool),
                           os.path.join(work, "pki"), *split(**fields))

    for outage in (float(o) for o in args.outages.split(",")):
        backs = []
        for _ in range(args.rounds):
            # Plus a random part of a second, so that the agent's return
            # falls anywhere between two of the watch's tries.
            length = outage + random.random()
            out = supervised(run, ["started", length, "until:1:up", "until:2:/register", 0.2, "TERM"], watch=True,
                             timeout=int(outage) + 60,
                             listeners=[agent(registry=True,
                                              events=[{"at": 0.5, "do": "down", "for": length, "forget": True}])])
            up = next(r["time"] for r in out.records if r.get("event") == "up")
            registered = [r["time"] for r in out.requests if r["target"] == REGISTER]
            backs.append(registered[1] - up)
        print(f"watch: back after an outage of {outage:g} s: median {statistics.median(backs):.3f} s, "
              f"max {max(backs):.3f} s ({args.rounds} runs; goal 1.5 s)")

    out = supervised(run, ["started", 20.0, "TERM"], watch=True, listeners=[agent(registry=True, ignore_wait=True)])
    looks = [r["time"] for r in out.requests if r["target"].startswith(WATCH)]
    print(f"watch: {len(looks)} looks in 20 s against an agent that ignores the wait "
          f"({(len(looks) - 1) / (looks[-1] - looks[0]):.2f}/s overall, the last 10 s: "
          f"{len([t for t in looks if t > looks[-1] - 10]) / 10:.2f}/s)")

    # The private memory of the supervisor before and after 100 rotations.
    steps = ["started", "rotate:1:/case/token:64", 0.5, "rss:first", "rotate:99:/case/token:64", 0.5, "rss:last",
             "TERM"]
    out = supervised(run, steps, watch=True,
                     env={"API_REGISTRY_TOKEN_FILE": "/case/token"}, files={"/case/token": "0" * 36},
                     listeners=[agent(registry=True, churn=0.02)])
    rss = json.load(open(os.path.join(out.case_dir, "rss.json")))
    print(f"watch: private memory after 1 rotation {rss['first_private'] / 1024:.2f} MiB, after 100: "
          f"{rss['last_private'] / 1024:.2f} MiB (resident {rss['first'] / 1024:.2f} and {rss['last'] / 1024:.2f} "
          "MiB; 64-byte tokens, each read by a look)")


if __name__ == "__main__":
    main()
