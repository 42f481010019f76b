# SPDX-License-Identifier: Apache-2.0
"""Hostile input to supervisor mode: a setting's file that turns into
something else while the service runs, credentials that the service must
not inherit, programs that the kernel runs or refuses, and signals that the
supervisor raises for itself."""
import platform
import signal
import struct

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


def elf32_exit0():
    """The smallest i386 program: exit(0). An x86-64 kernel runs it through
    its compatibility layer."""
    code = bytes.fromhex("b801000000" "31db" "cd80")  # mov eax, 1; xor ebx, ebx; int 0x80
    base, size = 0x08048000, 52 + 32 + len(code)
    header = b"\x7fELF\x01\x01\x01" + b"\0" * 9 + struct.pack("<HHIIIIIHHHHHH", 2, 3, 1, base + 84, 52, 0, 0, 52, 32,
                                                              1, 0, 0, 0)
    return header + struct.pack("<IIIIIIII", 1, 0, base, base, size, size, 5, 0x1000) + code


@pytest.mark.parametrize("content, status, line", [
    # The kernel runs these: nothing refuses them before the registration.
    (b"#!/bin/sh", 0, None),
    (b"#!/bin/sh\nexit 4", 4, None),
    (elf32_exit0(), 0, None),
    # No format that the kernel knows by itself: one that binfmt_misc knows
    # may be; exec decides, and its refusal undoes the registration.
    (b"echo no interpreter line\n", 126, 'run "/opt/web": exec format error'),
], ids=["script-without-line-end", "script-without-final-line-feed", "elf32", "no-format"])
def test_what_only_exec_can_decide_is_left_to_it(run, tmp_path, content, status, line):
    if content.startswith(b"\x7fELF") and platform.machine() != "x86_64":
        pytest.skip("an i386 program runs on an x86-64 kernel alone")
    (tmp_path / "web").write_bytes(content)
    (tmp_path / "web").chmod(0o755)
    out = supervised(run, [], program=["/opt/web"], binds=[(str(tmp_path / "web"), "/opt/web")])
    assert out.status == status and [r["target"] for r in out.requests] == [REGISTER, DEREGISTER], out.messages
    assert (line in out.messages) if line else not [m for m in out.messages if m.startswith("run ")], out.messages


HEARTBEAT = {"PATH": "/usr/bin:/bin", "API_REGISTRY_HEARTBEAT": "1"}


def with_check(check):
    return ('{"ID": "web-1", "Name": "web", "Check": ' + check + "}").encode()


@pytest.mark.parametrize("check, line", [
    ('{"CheckID": ".", "TTL": "15s"}', "the check ID \".\" cannot be a segment of the endpoint's path"),
    ('{"CheckID": "..", "TTL": "15s"}', "the check ID \"..\" cannot be a segment of the endpoint's path"),
    ('{"TTL": 15}', 'the TTL of the check "service:web-1" is not a string, which the agent refuses: give a duration '
                    'in quotes, such as "15s"'),
    ('{"TTL": "999h"}', 'the TTL of the check "service:web-1" is longer than 168h (7 days), the longest that the '
                        'heartbeat passes: "999h"'),
    ('{"CheckID": "' + "c" * 970_000 + '", "TTL": "90s"}', 'the check ID "' + "c" * 400 + '..." makes a pass endpoint '
                                                         "longer than the 960000 bytes of a URL that libcurl can send"),
], ids=["dot", "dot-dot", "number", "past-the-bound", "too-long"])
def test_a_check_that_the_heartbeat_cannot_pass_is_refused_before_anything_is_sent(run, check, line):
    # The dry run says so as the real run does.
    for args in (["--dry-run", "--", "sleep", "1"], ["--", "sleep", "1"]):
        out = run(template=with_check(check), args=args, env=HEARTBEAT, listeners=[agent()])
        assert (out.status, out.messages, out.requests) == (1, ["/.app.config: " + line], []), args


@pytest.mark.parametrize("check, shown", [
    ('{"TTL": "450000us"}', '"service:web-1" every 150ms'),
    ('{"TTL": "900000\u00b5s"}', '"service:web-1" every 300ms'),
    ('{"TTL": "10s"}', '"service:web-1" every 3.333s'),
    ('{"TTL": "168h"}', '"service:web-1" every 56h'),
    ('{"CheckID": "' + "c" * 500_000 + '", "TTL": "90s"}', '"' + "c" * 400 + '..." every 30s'),
], ids=["us", "micro-sign", "fraction", "longest", "long-id"])
def test_the_dry_run_shows_each_ttl_check_and_its_interval(run, check, shown):
    out = run(template=with_check(check), args=["--dry-run", "--", "sleep", "1"], env=HEARTBEAT,
              listeners=[agent()])
    assert out.status == 0 and "Would pass the check " + shown in out.messages, [m[:200] for m in out.messages]


@pytest.mark.parametrize("pid1", [False, True])
def test_a_file_size_limit_of_the_supervisors_own_ends_it_after_the_deregistration(run, pid1, emulated):
    if emulated and pid1:
        pytest.skip("under a user-mode emulator as PID 1, the kernel's SIGXFSZ is the emulator's: it never reaches "
                    "the program that it runs")
    # Standard error is a file that the first two lines all but fill under
    # the supervisor's RLIMIT_FSIZE: the watch's line once the agent forgets
    # the service passes the limit, and the kernel raises SIGXFSZ for the
    # supervisor, which is not the service's (a Python service ignores it,
    # and would run on with the supervisor waiting).
    first_two = len("2027/01/01 00:00:00 Successfully registered\n") + len(
        '2027/01/01 00:00:00 Started "/bin/sh" as pid 1234567\n')
    launcher = ["/bin/sh", "-c", 'exec 2>>/case/err; exec /usr/bin/prlimit --fsize=65536 --core=0 -- "$@"', "launcher"]
    out = supervised(run, ["started"], launcher=launcher, files={"/case/err": "." * (65536 - first_two - 20)},
                     pid1=pid1, watch=True, listeners=[agent(registry=True, events=[{"at": 1.5, "do": "forget"}])],
                     timeout=30)
    assert out.status == 128 + signal.SIGXFSZ, out.status
    targets = [r["target"] for r in out.requests]
    assert (targets[0], targets[-1]) == (REGISTER, DEREGISTER), targets
    assert [e for e in out.child if e["event"] == "signal"] == [], out.child


@pytest.mark.parametrize("value, received", [("IO", "SIGPOLL"), ("poll", "SIGPOLL"), (" , ", None)])
def test_stop_signals_by_each_of_their_names_and_none_by_none(run, value, received):
    out = supervised(run, ["started", "IO"] if received else [], env={"API_REGISTRY_STOP_SIGNALS": value})
    if received:
        assert f"Received {received}: deregistering before the service stops" in out.messages, out.messages
    else:
        assert (out.status, out.requests, out.messages) == (1, [], [
            "API_REGISTRY_STOP_SIGNALS names no signal; give signal names such as TERM, INT or QUIT, separated by "
            "blanks or commas, or leave it unset for TERM and INT"])
