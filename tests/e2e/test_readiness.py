# SPDX-License-Identifier: Apache-2.0
"""Readiness and health in supervisor mode: with API_REGISTRY_READY the
service starts first and is registered only once its probe passes; with
API_REGISTRY_HEALTH each heartbeat tick asks it first and warns, fails or
passes its TTL checks. The service is child.py, which listens late, closes
and reopens its port, answers HTTP with scheduled statuses, and sends
notify datagrams."""
import urllib.parse

import pytest

from harness import agent
from test_supervise import CHILD, DEREGISTER, REGISTER, started_line, supervised

PORTED = b'{"ID": "web-1", "Name": "web", "Port": 8080}'
TTL = b'{"ID": "web-1", "Name": "web", "Port": 8080, "Check": {"TTL": "3s"}}'
# An exec probe that fails its first attempt and passes from then on.
SECOND_TIME = "n=$(cat /case/attempts 2>/dev/null || echo 0); echo $((n + 1)) > /case/attempts; [ $n -ge 1 ]"


def event_time(out, name):
    return next(e["time"] for e in out.child if e["event"] == name)


@pytest.mark.parametrize("ready, child_args, shown, ready_event", [
    # The template's Port, on a service that listens 1.5 s late.
    ("tcp", ["--listen", "8080", "--listen-after", "1.5"], "tcp 127.0.0.1:8080", "listening"),
    ("http://127.0.0.1:8080/ready", ["--listen", "8080", "--statuses", "503,200"], "http://127.0.0.1:8080/ready",
     "http"),
    ("exec:/bin/sh /case/check.sh", [], "exec /bin/sh /case/check.sh", None),
    ("notify", ["--notify-after", "1"], "notify", "notified"),
], ids=["tcp", "http", "exec", "notify"])
def test_the_service_is_registered_only_once_it_is_ready(run, ready, child_args, shown, ready_event, emulated):
    out = supervised(run, ["registering", 0.5, "TERM"], child_args=child_args, template=PORTED,
                     env={"API_REGISTRY_READY": ready, "API_REGISTRY_READY_INTERVAL": "200ms"},
                     files={"/case/check.sh": SECOND_TIME})
    assert [r["target"] for r in out.requests] == [REGISTER, DEREGISTER]
    assert out.messages[:2] == [started_line(out), f"Waiting for the service to be ready: {shown}"], out.messages
    ready_line = next(m for m in out.messages if m.startswith("The service is ready after "))
    assert ready_line.endswith(": registering")
    assert out.messages[out.messages.index(ready_line) + 1] == "Successfully registered"
    # The registration PUT comes after the service became ready, and soon.
    registered = out.requests[0]["time"]
    if ready_event == "http":
        answered = [e for e in out.child if e["event"] == "http"]
        assert [e["status"] for e in answered] == [503, 200] and answered[0]["request"] == "GET /ready HTTP/1.1"
        assert registered > answered[-1]["time"]
    elif ready_event:
        assert registered > event_time(out, ready_event)
        assert registered - event_time(out, ready_event) < (10 if emulated else 2), out.child
    assert out.status == 3 and out.child[-1]["signal"] == "SIGTERM" and out.child[-1]["deregistered"]
    # Only a service that says it is ready gets the supervisor's own socket;
    # what came with its message was closed at once, and the socket once it
    # was ready.
    notify_socket = out.child[0]["notify_socket"]
    if ready == "notify":
        assert notify_socket.startswith("@") and 'The service says: "warming up"' in out.messages
        assert {"passed_closed", "later_refused"} <= {e["event"] for e in out.child}, out.child
    else:
        assert notify_socket is None


def test_a_service_that_ends_before_it_is_ready_is_never_registered(run):
    out = supervised(run, [], child_args=["--exit", "4"], env={"API_REGISTRY_READY": "tcp:8089"})
    assert (out.status, out.requests) == (4, [])
    assert out.messages == [started_line(out), "Waiting for the service to be ready: tcp 127.0.0.1:8089",
                            "The service exited with status 4 before it was ready: nothing was registered"]


def test_a_stop_before_ready_is_passed_on_at_once_and_nothing_is_registered(run, emulated):
    out = supervised(run, ["started", 0.5, "TERM"], env={"API_REGISTRY_READY": "tcp:8089",
                                                          "API_REGISTRY_DRAIN": "30s"})
    assert (out.status, out.requests) == (3, [])
    received = out.child[-1]
    assert (received["signal"], received["deregistered"]) == ("SIGTERM", False)
    assert out.messages[2:] == ["Received SIGTERM before the service was ready: nothing was registered; passing it on",
                                "The service exited with status 3"]
    # Well within the drain that a registered service would have had.
    assert out.elapsed < (25 if emulated else 10), out.elapsed


def test_the_ready_timeout_stops_the_service_without_the_registry(run):
    out = supervised(run, ["started"], child_args=["--ignore-term"], timeout=30,
                     env={"API_REGISTRY_READY": "tcp:[::1]:8089", "API_REGISTRY_READY_TIMEOUT": "1500ms",
                          "API_REGISTRY_STOP_GRACE": "1s", "API_REGISTRY_DRAIN": "30s"})
    assert (out.status, out.requests) == (1, [])
    assert out.messages[1:] == [
        "Waiting for the service to be ready: tcp [::1]:8089",
        "The service was not ready within API_REGISTRY_READY_TIMEOUT, 1.5s: connect to [::1]:8089: connection "
        "refused; stopping it",
        "Sending SIGTERM to the service", "The service did not stop within API_REGISTRY_STOP_GRACE: sending SIGKILL",
        "The service was ended by SIGKILL"]


def test_a_registration_that_fails_after_ready_stops_the_service(run):
    out = supervised(run, [], child_args=["--listen", "8080"], template=PORTED, env={"API_REGISTRY_READY": "tcp"},
                     listeners=[agent(replies=[{"status": 403, "body": "denied"}])])
    denied = f'Put "https://registry:8501{REGISTER}": agent answered with status 403: denied'
    assert out.status == 1 and [r["target"] for r in out.requests] == [REGISTER]
    assert out.messages[3:] == [denied, "Sending SIGTERM to the service: it could not be registered",
                                "The service exited with status 3", denied]
    assert out.child[-1]["signal"] == "SIGTERM"


@pytest.mark.parametrize("env, line", [
    ({"API_REGISTRY_READY": "tcp"}, 'API_REGISTRY_READY is tcp, but the template has no "Port" between 1 and 65535: '
                                    "give tcp:PORT"),
    ({"API_REGISTRY_READY": "tcp:0"}, 'API_REGISTRY_READY names no port from 1 to 65535: "tcp:0"'),
    ({"API_REGISTRY_READY": "tcp:web:80"}, 'API_REGISTRY_READY names no address to connect to: "tcp:web:80"; give '
                                           "tcp:PORT, tcp:HOST:PORT with an IPv4 address or localhost, or "
                                           "tcp:[IPv6]:PORT"),
    ({"API_REGISTRY_READY": "exec:nowhere-check"}, 'API_REGISTRY_READY: run "nowhere-check": no such program in PATH'),
    ({"API_REGISTRY_READY": "exec: "}, 'API_REGISTRY_READY names no program after "exec:"'),
    ({"API_REGISTRY_READY": "up"}, 'API_REGISTRY_READY is not a probe: "up"; give tcp, tcp:PORT, tcp:HOST:PORT, '
                                   "http://HOST:PORT/PATH, https://..., exec:PROGRAM ARG... or notify"),
    ({"API_REGISTRY_READY_INTERVAL": "50ms"}, 'API_REGISTRY_READY_INTERVAL must be at least 100ms and at most 1m: '
                                              '"50ms"'),
    ({"API_REGISTRY_READY_TIMEOUT": "soon"}, 'API_REGISTRY_READY_TIMEOUT is not a duration: "soon"; give a number '
                                             "with a unit, such as 30s, 2m or 1m30s (ms, s, m, h)"),
    ({"API_REGISTRY_HEALTH": "tcp:8080"}, "API_REGISTRY_HEALTH needs API_REGISTRY_HEARTBEAT: the probe's answer is "
                                          "told through the TTL checks"),
    ({"API_REGISTRY_HEALTH": "notify", "API_REGISTRY_HEARTBEAT": "1"},
     "API_REGISTRY_HEALTH cannot be notify: a service says that it is ready once; give tcp, http or exec"),
    # The tick follows a short TTL down to 100 ms, and no further.
    ({"API_REGISTRY_HEARTBEAT": "1", "TTL": "200ms"},
     '/.app.config: the TTL of the check "service:web-1", 200ms, is shorter than 300ms: no heartbeat can keep it '
     "passing"),
    # In the agent's own units.
    ({"API_REGISTRY_HEARTBEAT": "1", "TTL": "1us"},
     '/.app.config: the TTL of the check "service:web-1", 1ms, is shorter than 300ms: no heartbeat can keep it '
     "passing"),
], ids=lambda v: "-".join(f"{k[13:]}={v}" for k, v in v.items()) if isinstance(v, dict) else None)
def test_a_probe_setting_that_cannot_be_used_is_refused(run, env, line):
    env = dict(env)
    ttl = env.pop("TTL", "3s")
    template = b'{"ID": "web-1", "Name": "web", "Check": {"TTL": "%s"}}' % ttl.encode()
    out = supervised(run, [], env=env, template=template)
    assert (out.status, out.messages, out.requests, out.child) == (1, [line], [], [])


def test_the_dry_run_names_the_probe_and_the_order(run):
    out = run(template=TTL, args=["--dry-run", "--", "sleep", "60"], listeners=[agent()],
              env={"PATH": "/usr/bin:/bin", "API_REGISTRY_READY": "tcp", "API_REGISTRY_HEARTBEAT": "1",
                   "API_REGISTRY_HEALTH": "http://127.0.0.1:8080/health"})
    assert (out.status, out.requests) == (0, [])
    assert out.messages[:4] == [
        'Would start "/usr/bin/sleep"', "Would wait for the service to be ready: tcp 127.0.0.1:8080, then register it",
        f'Would PUT {len(out.stdout)} bytes to "https://registry:8501{REGISTER}"',
        'Would pass the check "service:web-1" every 1s, asking http://127.0.0.1:8080/health first']


def check_states(out):
    """The state of each heartbeat request in order, runs of one state as one."""
    states = []
    for r in out.requests:
        if r["target"].startswith("/v1/agent/check/"):
            state = r["target"].split("/")[4]
            if not states or states[-1] != state:
                states.append(state)
    return states


def notes(out, state):
    return {urllib.parse.unquote(r["target"].split("note=")[1]) for r in out.requests
            if r["target"].startswith(f"/v1/agent/check/{state}/")}


def test_health_warns_then_fails_then_passes_again_with_one_line_each(run):
    out = supervised(run, ["registering", "until:2:/check/pass/", "write:/case/serve:0", "until:1:/check/fail/",
                           "write:/case/serve:1", "child:2:listening", 2.5, "TERM"],
                     child_args=["--listen", "8080"], template=TTL, listeners=[agent(registry=True)],
                     env={"API_REGISTRY_READY": "tcp", "API_REGISTRY_HEARTBEAT": "1", "API_REGISTRY_HEALTH": "tcp"})
    assert check_states(out) == ["pass", "warn", "fail", "pass"], [r["target"] for r in out.requests]
    refused = "connect to 127.0.0.1:8080: connection refused"
    # One note a state, however many ticks it lasts.
    assert notes(out, "warn") == {refused} and notes(out, "fail") == {refused}
    assert out.messages[4:7] == [
        f"The service's health probe failed: {refused}; its checks warn",
        f"The service's health probe failed twice in a row: {refused}; its checks fail",
        "The service's health probe passes again: its checks pass"], out.messages
    assert out.status == 3 and out.requests[-1]["target"] == DEREGISTER


def test_a_frozen_service_is_critical_within_two_ticks(run, emulated):
    # Stopped, it still accepts connections (the kernel does), but answers
    # no GET: the tick's bound cuts each probe.
    out = supervised(run, ["registering", "until:2:/check/pass/", "stop_child", "until:1:/check/fail/", 0.2, "TERM"],
                     child_args=["--listen", "8080", "--statuses", "200"], template=TTL, timeout=60,
                     listeners=[agent(registry=True)],
                     env={"API_REGISTRY_READY": "tcp", "API_REGISTRY_HEARTBEAT": "1",
                          "API_REGISTRY_HEALTH": "http://127.0.0.1:8080/"})
    assert check_states(out)[:3] == ["pass", "warn", "fail"]
    last_pass = max(r["time"] for r in out.requests if r["target"].startswith("/v1/agent/check/pass/"))
    failed = min(r["time"] for r in out.requests if r["target"].startswith("/v1/agent/check/fail/"))
    # Two ticks of 1 s and one attempt's bound of 1 s, with slack.
    assert failed - last_pass < (15 if emulated else 5), failed - last_pass
    assert notes(out, "fail") == {'GET "http://127.0.0.1:8080/": no answer within 1s'}
    assert out.status == 3
