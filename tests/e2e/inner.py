#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Runs inside a test's sandbox: starts the peers that the case names, waits
until they listen, runs the tool once with the case's environment, and writes
what happened to /case/result.json. Every peer is a child of this script and
goes down with the sandbox."""
import base64
import json
import os
import socket
import subprocess
import sys
import time

case = json.load(open(sys.argv[1]))
children = []


def start(argv, log):
    out = open(log, "wb")
    children.append(subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL))


def wait_for(check, what, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.02)
    raise SystemExit(f"sandbox: {what} did not come up")


def listening(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(0.2)
        return s.connect_ex((host, port)) == 0


# A listener whose accept queue is full: connection attempts to it go unanswered.
held = []
if case.get("stall_connect"):
    host, port = case["stall_connect"]
    backlog = socket.socket()
    backlog.bind((host, port))
    backlog.listen(0)
    for _ in range(4):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex((host, port))
        held.append(s)
    held.append(backlog)
    time.sleep(0.2)

if case.get("agent"):
    start([sys.executable, "/harness/agent.py", "/case/agent.json"], "/case/agent.log")
    wait_for(lambda: os.path.exists("/case/agent.ready"), "the agent stand-in")
if case.get("nginx"):
    start(["nginx", "-p", "/case/nginx/", "-c", "/case/nginx/nginx.conf", "-e", "/case/nginx/error.log"],
          "/case/nginx/stdout.log")
if case.get("tinyproxy"):
    start(["tinyproxy", "-d", "-c", "/case/tinyproxy.conf"], "/case/tinyproxy.out")
if case.get("s_server"):
    start(["openssl", "s_server", *case["s_server"]], "/case/s_server.log")
for host, port in case.get("wait_ports", []):
    wait_for(lambda: listening(host, port), f"{host}:{port}")

started = time.monotonic()
# Without capabilities even root meets file permissions.
prefix = ["setpriv", "--bounding-set=-all", "--inh-caps=-all", "--"] if case.get("drop_caps") else []
binary = case["binary"]
if case.get("minimal_root"):  # the same network and host name, in a root of next to nothing
    prefix += ["bwrap", "--ro-bind", "/case/minroot", "/", "--"]
    binary = "/usr/bin/register-service"
run = subprocess.run([*prefix, binary, *case.get("args", [])], env=case["env"], capture_output=True, stdin=subprocess.DEVNULL,
                     timeout=case.get("timeout", 120))
elapsed = time.monotonic() - started
time.sleep(case.get("settle", 0.1))  # let the peers finish writing their records

for child in children:
    child.terminate()
for child in children:
    try:
        child.wait(timeout=5)
    except subprocess.TimeoutExpired:
        child.kill()

json.dump({"status": run.returncode, "stdout": base64.b64encode(run.stdout).decode(),
           "stderr": base64.b64encode(run.stderr).decode(), "elapsed": elapsed}, open("/case/result.json", "w"))
