# SPDX-License-Identifier: Apache-2.0
"""The container line under a real OCI runtime: crun runs a bundle whose
root holds only the tool, the CA, the template, /etc/hosts and a static
service, with the README's entrypoint, in the sandbox's network namespace
where the agent stand-in listens. The registration comes before the
service starts, the deregistration before the service hears of the stop,
and the container's status is the service's (128+N for a service ended by
signal N)."""
import json
import os
import shutil
import signal as signals
import subprocess

import pytest

from harness import agent
from harness.runtime import lay_bundle

TEMPLATE = b'{"ID": "web-1", "Name": "web", "Address": "__IP__"}'
CHECKED = b'{"ID": "web-1", "Name": "web", "Address": "__IP__", "Check": {"CheckID": "web-ttl", "TTL": "30s"}}'
REGISTER = "/v1/agent/service/register?replace-existing-checks=true"
DEREGISTER = "/v1/agent/service/deregister/web-1"

# The runtime's user, in the sandbox: runs the container, waits until the
# service has started, sends the steps' signals with the runtime's own kill,
# and ends with the container's status. A runtime that refuses the bundle
# says why on standard error.
RUNNER = r"""
import json, os, subprocess, sys, time
plan = json.loads(sys.argv[1])
runtime = [plan["runtime"], "--root", "/case/state"]
if plan["runtime"] == "crun":
    runtime.append("--cgroup-manager=disabled")
container = subprocess.Popen([*runtime, "run", "--bundle", "/bundle", "web"], stdin=subprocess.DEVNULL)
for step in plan["steps"]:
    if step == "started":
        deadline = time.monotonic() + 30
        while container.poll() is None and time.monotonic() < deadline and (
                not os.path.exists("/case/web.jsonl") or '"started"' not in open("/case/web.jsonl").read()):
            time.sleep(0.02)
    elif container.poll() is None:
        subprocess.run([*runtime, "kill", "web", step], check=True)
status = container.wait()
sys.exit(status if status >= 0 else 128 - status)
"""


@pytest.fixture
def contained(request, run, tmp_path, pki, web):
    """Runs the bundle under `runtime` with the steps; the outcome gets the
    service's notes as `web`."""
    binary = request.config.getoption("--binary")

    def start(runtime, steps, template=TEMPLATE, env=None, args=("--port", "8080"), listeners=None):
        if shutil.which(runtime) is None:
            pytest.fail(f"{runtime} is not installed: scripts/install-deps test installs it")
        bundle = tmp_path / f"bundle-{runtime}-{len(list(tmp_path.iterdir()))}"
        lay_bundle(str(bundle), binary, pki, template, list(args), {"API_REGISTRY_WATCH": "0", **(env or {})}, web)
        out = run(runtime=True, binds=[(str(bundle), "/bundle")], listeners=listeners or [agent()],
                  command="/usr/bin/python3", args=["-c", RUNNER, json.dumps({"runtime": runtime, "steps": steps})],
                  timeout=60)
        path = os.path.join(out.case_dir, "web.jsonl")
        out.web = [json.loads(line) for line in open(path)] if os.path.exists(path) else []
        return out

    return start


def targets(out):
    return [r["target"].split("?")[0] if "/check/" in r["target"] else r["target"] for r in out.requests]


@pytest.mark.parametrize("signal, env", [
    ("TERM", {}),
    # The image's own stop signal, named to the supervisor.
    ("QUIT", {"API_REGISTRY_STOP_SIGNALS": "TERM INT QUIT"}),
])
def test_crun_stop_deregisters_before_the_service_hears_of_it(contained, signal, env):
    out = contained("crun", ["started", signal], env=env)
    number = getattr(signals, "SIG" + signal)
    assert out.status == 128 + number, out.stderr
    [registration, deregistration] = out.requests
    started, received = out.web
    assert targets(out) == [REGISTER, DEREGISTER]
    assert registration["body"] == b'{"ID": "web-1", "Name": "web", "Address": "192.0.2.10"}'
    # Registered before the service started; deregistered before it heard
    # of the stop, which reached it as the runtime sent it.
    assert registration["time"] < started["time"] and deregistration["time"] < received["time"], out.records
    assert received["signal"] == number
    assert out.messages[-4:] == [f"Received SIG{signal}: deregistering before the service stops",
                                 "Successfully deregistered", f"Passing SIG{signal} on to the service",
                                 f"The service was ended by SIG{signal}"]


def test_crun_service_that_ends_by_itself_fails_its_checks_then_is_deregistered(contained):
    out = contained("crun", [], template=CHECKED, env={"API_REGISTRY_HEARTBEAT": "1"}, args=["--exit", "7"])
    assert out.status == 7, out.stderr
    # The heartbeat's first pass may come before the service's end, or not.
    assert [t for t in targets(out) if "/check/pass/" not in t] == [
        REGISTER, "/v1/agent/check/fail/web-ttl", DEREGISTER], targets(out)
    assert out.requests[-2]["target"].endswith("?note=The%20service%20exited%20with%20status%207")
    assert "The service exited with status 7" in out.messages


def test_runc_runs_the_same_bundle_or_says_why_not(contained):
    # runc has no way to run without a cgroup manager: on a machine whose
    # hierarchy it cannot use, it refuses, and this test says so.
    out = contained("runc", ["started", "TERM"])
    refusal = [line for line in out.stderr.decode().splitlines() if "runc run failed" in line]
    if out.status != 3 and out.web == [] and refusal:
        pytest.skip("runc refuses to run the bundle here: " + refusal[0])
    assert out.status == 143 and targets(out) == [REGISTER, DEREGISTER], out.stderr
    assert out.requests[1]["time"] < out.web[1]["time"]
