# SPDX-License-Identifier: Apache-2.0
"""Hostile input to supervisor mode: a setting's file that turns into
something else while the service runs, credentials that the service must
not inherit, programs that the kernel runs or refuses, and signals that the
supervisor raises for itself."""
import pytest

from harness import agent
from test_supervise import DEREGISTER, REGISTER, supervised

SECRET = "S3cretPassw0rd"


@pytest.mark.parametrize("env, given", [
    ({"API_REGISTRY_ADDR": f"ops:{SECRET}@registry"}, "API_REGISTRY_ADDR=registry"),
    ({"HTTPS_PROXY": f"http://u:{SECRET}@127.0.0.1:8888", "NO_PROXY": "registry"}, "HTTPS_PROXY=http://127.0.0.1:8888"),
    ({"https_proxy": f"http://u:{SECRET}@127.0.0.1:8888", "NO_PROXY": "registry"}, "https_proxy=http://127.0.0.1:8888"),
    ({"API_REGISTRY_TOKEN": SECRET}, None),
], ids=["addr", "HTTPS_PROXY", "https_proxy", "token"])
def test_the_service_gets_no_credential_of_the_tools(run, env, given):
    # The service is env itself: what it prints is its whole environment.
    out = supervised(run, [], program=["/usr/bin/env"], env=env)
    assert (out.status, [r["target"] for r in out.requests]) == (0, [REGISTER, DEREGISTER]), out.messages
    environment = out.stdout.decode().splitlines()
    assert SECRET not in out.stdout.decode(), environment
    if given:
        assert given in environment, environment


@pytest.mark.parametrize("kind, cause", [
    ("fifo", "a FIFO"),
    ("directory", "a directory"),
    ("/dev/zero", "a device"),
])
def test_a_token_file_that_is_no_longer_a_file_holds_no_stop(run, kind, cause):
    # The file turns into a FIFO without a writer (or another thing that is
    # not a file) while the watch looks every second: each refresh refuses
    # it at once and keeps the token, said once, and the stop's requests
    # all go out with it, within the stop's bound.
    token = "6f2b9c1e-5d4a-4c3b-9a8f-7e6d5c4b3a21"
    out = supervised(run, ["started", f"replace:/case/token:{kind}", 2.5, "TERM"], watch=True,
                     env={"API_REGISTRY_TOKEN_FILE": "/case/token", "API_REGISTRY_MAINTENANCE": "1",
                          "API_REGISTRY_WATCH_WAIT": "1s"},
                     files={"/case/token": token}, listeners=[agent(registry=True)], timeout=60)
    warning = f"API_REGISTRY_TOKEN_FILE: read /case/token: {cause}, not a regular file; the token read last is used"
    assert out.messages.count(warning) == 1, out.messages
    targets = [r["target"].split("?")[0] for r in out.requests]
    assert targets[-2:] == ["/v1/agent/service/maintenance/web-1", DEREGISTER], targets
    assert {dict(r["headers"])["X-Consul-Token"] for r in out.requests} == {token}
    assert out.status == 3 and out.child[-1]["deregistered"], out.child
    assert out.elapsed < 15, out.elapsed
