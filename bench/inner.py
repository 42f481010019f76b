#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Runs inside the benchmark's sandbox: starts nginx as the agent, then runs
every command of the case interleaved, round after round, measuring each
run's wall time and peak RSS (wait4), and finally counts one run of each
under callgrind. Writes /case/bench.json."""
import json
import os
import re
import socket
import subprocess
import sys
import time

case = json.load(open(sys.argv[1]))
env = case["env"]
nginx = subprocess.Popen(["nginx", "-p", "/case/nginx/", "-c", "/case/nginx/nginx.conf", "-e", "/case/nginx/error.log"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
deadline = time.monotonic() + 10
while socket.socket().connect_ex(("127.0.0.2", 8501)) != 0:
    if time.monotonic() > deadline:
        raise SystemExit("nginx did not come up")
    time.sleep(0.02)


def measure(argv):
    """Wall time in seconds and peak RSS in KiB of one run, as the small
    static `measure` sees them from fork to wait4."""
    done = subprocess.run(["/bench-bin/measure", *argv], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True)
    ns, rss, status = (int(v) for v in done.stdout.split()[-3:])
    if status != 0:
        raise SystemExit(f"{argv[0]} failed with status {status}")
    return ns / 1e9, rss


commands = case["commands"]
for argv in commands.values():  # warm the page cache, and check that each one registers
    measure(argv)
samples = {name: [] for name in commands}
names = list(commands)
for round_ in range(case["rounds"]):
    shift = round_ % len(names)
    for name in names[shift:] + names[:shift]:
        samples[name].append(measure(commands[name]))

instructions = {}
for name, argv in commands.items():
    if name == "baseline":
        continue
    done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/tmp/callgrind.out", *argv],
                          env=env, capture_output=True, text=True)
    found = re.search(r"Collected : (\d+)", done.stderr)
    instructions[name] = int(found.group(1)) if found else None

nginx.terminate()
json.dump({"samples": samples, "instructions": instructions}, open("/case/bench.json", "w"))
