# SPDX-License-Identifier: Apache-2.0
"""What a program that the supervisor starts may inherit: the descriptors
that the supervisor was given, and none of its own. Two layers keep its own
out, and each is tested alone: the supervisor marks every descriptor that
it opens close-on-exec, and the child's start marks every descriptor left
(whatever a library opened without the mark: libcurl's connections)."""
import json
import os
import subprocess

import pytest

from harness import agent
from test_supervise import DEREGISTER, supervised, targets

TTL_TEMPLATE = b'{"ID": "web-1", "Name": "web", "Address": "__IP__", "Check": {"TTL": "3s"}}'
CLOSE_ON_EXEC = 0o2000000

# Notes the program's own descriptors, and its parent's (the supervisor's)
# with their flags, to /case/NAME.jsonl, after the pause that it is given.
DESCRIPTORS = r"""
import json, os, sys, time
time.sleep(float(sys.argv[2]))
own = []
for fd in range(256):
    try:
        os.fstat(fd)
        own.append(fd)
    except OSError:
        pass
parent = {}
for name in os.listdir(f"/proc/{os.getppid()}/fd"):
    try:
        flags = next(line for line in open(f"/proc/{os.getppid()}/fdinfo/{name}") if line.startswith("flags:"))
        parent[name] = [os.readlink(f"/proc/{os.getppid()}/fd/{name}"), int(flags.split()[1], 8)]
    except (OSError, StopIteration):
        pass
with open(f"/case/{sys.argv[1]}.jsonl", "a") as record:
    record.write(json.dumps({"own": own, "parent": parent}) + "\n")
"""


def noted(out, name):
    path = os.path.join(out.case_dir, f"{name}.jsonl")
    return [json.loads(line) for line in open(path)] if os.path.exists(path) else []


def without_the_mark(parent):
    return {int(fd): target for fd, (target, flags) in parent.items() if int(fd) > 2 and not flags & CLOSE_ON_EXEC}


@pytest.mark.parametrize("pid1", [False, True])
def test_the_supervisors_own_descriptors_are_each_close_on_exec(run, pid1, emulated):
    if emulated:
        pytest.skip("the supervisor's process is the emulator's, whose own descriptors stand beside the tool's")
    # While the service runs with the watch off, the supervisor holds only
    # what it opened itself: the signal descriptor, its own description of
    # standard error (a pipe here), the service manager's socket. Each is
    # marked, so that nothing but the child's start stands between them
    # and a program only where that start fails.
    out = supervised(run, [], program=["/usr/bin/python3", "/case/descriptors.py", "service", "0.3"], pid1=pid1,
                     files={"/case/descriptors.py": DESCRIPTORS}, notify="/case/notify")
    [seen] = noted(out, "service")
    own = {int(fd): target for fd, (target, _) in seen["parent"].items() if int(fd) > 2}
    kinds = sorted({target.split(":")[0] for target in own.values()})
    assert kinds == ["anon_inode", "pipe", "socket"], seen
    assert without_the_mark(seen["parent"]) == {}, seen
    assert seen["own"] == [0, 1, 2] and out.status == 0 and targets(out)[-1] == DEREGISTER, out.messages


def test_a_program_started_while_libcurls_connections_are_open_inherits_none_of_them(run):
    # The health probe runs at each tick of the heartbeat, while the watch's
    # held look and the passes keep their connections, which libcurl opens
    # without the mark: the child's start alone keeps them out.
    out = supervised(run, ["started", "until:3:/v1/agent/check/pass/", 0.2, "TERM"], watch=True,
                     env={"API_REGISTRY_HEARTBEAT": "1",
                          "API_REGISTRY_HEALTH": "exec:/usr/bin/python3 /case/descriptors.py probe 0"},
                     files={"/case/descriptors.py": DESCRIPTORS}, template=TTL_TEMPLATE,
                     listeners=[agent(registry=True)])
    probes = noted(out, "probe")
    assert len(probes) >= 2, out.messages
    # What the test stands on: the supervisor held unmarked sockets then.
    assert any(without_the_mark(p["parent"]) for p in probes[1:]), probes
    assert [p["own"] for p in probes] == [[0, 1, 2]] * len(probes), probes
    assert out.status == 3 and targets(out)[-1] == DEREGISTER


def test_a_descriptor_that_a_library_left_unmarked_stays_the_supervisors(run, request, tmp_path):
    # The host's lookup loads a name service module that keeps a descriptor
    # open without the mark: the service starts after it, and the child's
    # start alone keeps it out. A static build loads no module.
    if request.config.getoption("--static") or request.config.getoption("--emulator"):
        pytest.skip("a static build loads no name service module")
    module = tmp_path / "libnss_keep.so.2"
    subprocess.run(["gcc", "-shared", "-fPIC", "-O1", "-o", str(module),
                    os.path.join(os.path.dirname(__file__), "nss", "keep.c")], check=True)
    switch = tmp_path / "nsswitch.conf"
    switch.write_text("hosts: keep files dns\n")
    out = supervised(run, [], program=["/usr/bin/python3", "/case/descriptors.py", "service", "0"],
                     files={"/case/descriptors.py": DESCRIPTORS}, env={"LD_LIBRARY_PATH": "/nss"},
                     binds=[(str(module), "/nss/libnss_keep.so.2"), (str(switch), "/etc/nsswitch.conf")])
    [seen] = noted(out, "service")
    # What the test stands on: the module's descriptor, open and unmarked.
    assert "/etc/hosts" in without_the_mark(seen["parent"]).values(), seen
    assert seen["own"] == [0, 1, 2] and out.status == 0 and targets(out)[-1] == DEREGISTER, out.messages
