# SPDX-License-Identifier: Apache-2.0
"""The supervisor's stop planned inside one number, API_REGISTRY_STOP_DEADLINE
(the runtime's grace period), whatever the agent does; the stop signals that
an image uses; what of the service may outlive it; and the service's own end
within one API_REGISTRY_STOP_TIMEOUT. The service and the runtime stand-in
are those of test_supervise: `out.sent` holds when the runtime signalled,
`out.ended` when it saw the supervisor end."""
import re

import pytest

from harness import agent
from test_supervise import DEREGISTER, REGISTER, supervised

MAINTENANCE = "/v1/agent/service/maintenance/web-1?enable=true&reason=The%20service%20is%20stopping"
HUNG = [{"status": 200}, {"stall": True}]  # registered, then every request held
PLANNED = {"API_REGISTRY_MAINTENANCE": "1", "API_REGISTRY_DRAIN": "3s", "API_REGISTRY_STOP_DEADLINE": "6s"}


def since_stop(out, at):
    return at - out.sent[0]["time"]


def slack(emulated):
    """What a bound on a duration allows over the plan: more under an
    emulator, whose every step is slower."""
    return 2.0 if emulated else 0.5


def test_a_hung_agent_keeps_the_services_signal_and_the_exit_inside_the_deadline(run, emulated):
    # The grace (3 s by default) is kept for the service: maintenance mode
    # and the deregistration share the 3 s before its signal, and the drain,
    # useless while the service is still in the agent's answers, is skipped.
    out = supervised(run, ["started", "TERM"], listeners=[agent(replies=HUNG)], env=PLANNED, timeout=20)
    held = "no answer from the agent within 1.5s, its share of API_REGISTRY_STOP_DEADLINE, 6s"
    assert (out.status, out.messages[2:]) == (3, [
        "Received SIGTERM: entering maintenance mode before the service stops",
        f'Put "https://registry:8501{MAINTENANCE}": {held}',
        "Skipping the drain of 3s: maintenance mode failed, and clients are still routed here",
        f'Put "https://registry:8501{DEREGISTER}": {held}',
        "Passing SIGTERM on to the service", "The service exited with status 3"])
    assert [r["target"] for r in out.requests] == [REGISTER, MAINTENANCE, DEREGISTER]
    assert out.child[-1]["signal"] == "SIGTERM" and since_stop(out, out.child[-1]["time"]) < 3 + slack(emulated)
    assert since_stop(out, out.ended) < 6, out.ended


def test_a_healthy_agent_gets_its_drain_shortened_to_what_fits(run, emulated):
    # 3 s before the signal: maintenance mode at once, the deregistration's
    # half kept, and the drain what is left between them.
    out = supervised(run, ["started", "TERM"], env=PLANNED, timeout=20)
    assert [r["target"] for r in out.requests] == [REGISTER, MAINTENANCE, DEREGISTER]
    assert out.messages[2:4] == ["Received SIGTERM: entering maintenance mode before the service stops",
                                 'Service "web-1" is in maintenance mode']
    # About 1.5 s: what maintenance mode took is the drain's less.
    assert re.fullmatch(r"Draining for (\d+ms|1(\.\d)?s), not 3s: the stop's deadline is 6s", out.messages[4]), \
        out.messages
    assert out.messages[5:] == ["Successfully deregistered", "Passing SIGTERM on to the service",
                                "The service exited with status 3"]
    received = out.child[-1]
    assert received["deregistered"] and since_stop(out, received["time"]) < 3 + slack(emulated), out.child


PIPELINE = ["/bin/sh", "-c", 'trap "" TERM; touch /case/child.started; sleep 100 | sleep 100']


@pytest.mark.parametrize("env, killed, within", [
    # SIGKILL 100 ms before the deadline, the signal at once (no drain).
    ({"API_REGISTRY_STOP_DEADLINE": "4s"}, "The service did not stop within API_REGISTRY_STOP_DEADLINE, 4s: sending "
                                           "SIGKILL to its process group 100ms before it", 4),
    ({"API_REGISTRY_STOP_GRACE": "1s"}, "The service did not stop within API_REGISTRY_STOP_GRACE: sending SIGKILL",
     None),
], ids=["deadline", "grace"])
def test_a_service_that_ignores_its_signal_is_killed_with_its_whole_group(run, emulated, env, killed, within):
    # A pipeline whose shell ignores TERM: nothing of it runs once the
    # supervisor has ended.
    out = supervised(run, ["started", "TERM", "survivors"], timeout=20, env=env, program=PIPELINE)
    assert (out.status, out.messages[2:]) == (137, [
        "Received SIGTERM: deregistering before the service stops", "Successfully deregistered",
        "Passing SIGTERM on to the service", killed, "The service was ended by SIGKILL"])
    assert [argv for argv in out.survivors if argv[:1] == ["sleep"]] == [], out.survivors
    # Before the runtime's kill, which an emulator's slower exit may reach.
    if within:
        assert since_stop(out, out.ended) < within + (slack(emulated) if emulated else 0), out.ended


@pytest.mark.parametrize("env, line", [
    ({"API_REGISTRY_STOP_DEADLINE": "2s"},
     "API_REGISTRY_STOP_GRACE, 3s by default, does not fit API_REGISTRY_STOP_DEADLINE, 2s: the grace is the end of the "
     "deadline that the service keeps for its own stop; give a shorter grace or a longer deadline"),
    ({"API_REGISTRY_STOP_DEADLINE": "30s", "API_REGISTRY_STOP_GRACE": "30s"},
     "API_REGISTRY_STOP_GRACE, 30s, does not fit API_REGISTRY_STOP_DEADLINE, 30s: the grace is the end of the deadline "
     "that the service keeps for its own stop; give a shorter grace or a longer deadline"),
    ({"API_REGISTRY_STOP_DEADLINE": "500ms"}, 'API_REGISTRY_STOP_DEADLINE must be at least 1s and at most 1h: "500ms"'),
    ({"API_REGISTRY_STOP_DEADLINE": "61m"}, 'API_REGISTRY_STOP_DEADLINE must be at least 1s and at most 1h: "61m"'),
    ({"API_REGISTRY_STOP_DEADLINE": "10"}, 'API_REGISTRY_STOP_DEADLINE is not a duration: "10"; give a number with a '
                                           "unit, such as 30s, 2m or 1m30s (ms, s, m, h)"),
], ids=["default-grace", "grace", "too-short", "too-long", "no-unit"])
def test_a_deadline_that_cannot_be_planned_is_refused_before_anything_starts(run, env, line):
    out = supervised(run, [], env=env)
    assert (out.status, out.messages, out.requests, out.child) == (1, [line], [], [])
    # The supervisor's alone: deregister-service's stop is its hook's.
    out = run(template=b'{"ID": "web-1", "Name": "web"}', env=env, listeners=[agent()],
              symlinks=[("register-service", "/sut/deregister-service")], command="/sut/deregister-service")
    assert (out.status, out.messages) == (0, ["Successfully deregistered"])


# The service's own end: its TTL checks failed, then its deregistration.
FOUR_CHECKS = b'{"ID": "web-1", "Name": "web", "Checks": [' + b", ".join([b'{"TTL": "30s"}'] * 4) + b"]}"
FAIL = "/v1/agent/check/fail/service:web-1:"


def test_the_services_own_end_takes_one_stop_timeout_however_many_checks(run, emulated):
    # A stalling agent: the four fails share half of the 2 s, and the
    # deregistration, tried, has the rest.
    out = supervised(run, [], child_args=["--exit", "7"], template=FOUR_CHECKS, listeners=[agent(replies=HUNG)],
                     env={"API_REGISTRY_HEARTBEAT": "1", "API_REGISTRY_STOP_TIMEOUT": "2s"}, timeout=30)
    after = [r["target"].split("?")[0] for r in out.requests if not r["target"].startswith("/v1/agent/check/pass/")]
    assert after[1:] == [f"{FAIL}{n}" for n in (1, 2, 3, 4)] + [DEREGISTER], after
    # Five times the timeout before: each fail and the deregistration had all of it.
    assert out.status == 7 and out.ended - out.child[0]["time"] < 2 + 2 * slack(emulated), out.ended
    assert all(re.fullmatch(r'Put "https://registry:8501/v1/agent/check/fail/service:web-1:\d\?note=[^"]+": no '
                            r"answer from the agent within \d+ms, its share of API_REGISTRY_STOP_TIMEOUT, 2s", m)
               for m in out.messages[3:7]), out.messages
    assert re.fullmatch(r'Put "https://registry:8501/v1/agent/service/deregister/web-1": no answer from the agent '
                        r"within 1(\.\d)?s, its share of API_REGISTRY_STOP_TIMEOUT, 2s", out.messages[7]), out.messages


def test_a_stop_during_the_services_own_end_goes_to_the_deregistration(run, emulated):
    # The fails would take 5 s of the 10 s; the stop that comes during the
    # first cuts them short, and the deregistration follows at once.
    out = supervised(run, [f"until:1:{FAIL}", 0.3, "TERM"], child_args=["--exit", "7"], template=FOUR_CHECKS,
                     listeners=[agent(replies=HUNG)], timeout=40,
                     env={"API_REGISTRY_HEARTBEAT": "1", "API_REGISTRY_STOP_TIMEOUT": "10s"})
    fails = [r for r in out.requests if r["target"].startswith(FAIL)]
    [deregistration] = [r for r in out.requests if r["target"] == DEREGISTER]
    assert len(fails) == 1 and deregistration["time"] - out.sent[0]["time"] < 3 * slack(emulated), (fails, out.sent)
    assert "Received SIGTERM: deregistering at once, without failing the checks left" in out.messages
    assert out.status == 7


def unlisted(signal):
    return (f"{signal} is not in API_REGISTRY_STOP_SIGNALS: it was passed on to the service unchanged, and the "
            f"registration stays until the service ends; if the image stops on {signal}, add it to "
            "API_REGISTRY_STOP_SIGNALS")


@pytest.mark.parametrize("stop_signals, sent, warned", [
    ("", "QUIT", True),               # the image's STOPSIGNAL, left out of the list: an easy slip
    ("QUIT", "TERM", True),           # TERM left out of a changed list
    ("TERM INT QUIT", "QUIT", False),
    ("", "HUP", False),               # no signal that images stop on
], ids=["quit", "term-left-out", "listed", "other"])
def test_an_unlisted_stop_signal_is_passed_on_with_one_warning(run, stop_signals, sent, warned):
    # The service ignores it, so that it comes twice; the stop follows.
    out = supervised(run, ["started", sent, 0.3, sent, 0.3, "QUIT" if stop_signals == "QUIT" else "TERM"],
                     child_args=["--ignore-term"], env={"API_REGISTRY_STOP_SIGNALS": stop_signals,
                                                         "API_REGISTRY_STOP_GRACE": "1s"}, timeout=20)
    signals = [e["signal"] for e in out.child if e["event"] == "signal"]
    assert signals[:2] == [f"SIG{sent}"] * 2, out.child
    assert out.messages.count(unlisted(f"SIG{sent}")) == (1 if warned else 0), out.messages
    # Before the stop, as it came: the registration was still there.
    if warned:
        assert out.messages.index(unlisted(f"SIG{sent}")) < out.messages.index(
            next(m for m in out.messages if m.startswith("Received ")))


def test_a_dry_run_shows_the_stops_plan(run):
    out = run(template=b'{"ID": "web-1", "Name": "web"}', args=["--dry-run", "--", "sleep", "60"], listeners=[agent()],
              env={"PATH": "/usr/bin:/bin", "API_REGISTRY_STOP_DEADLINE": "30s", "API_REGISTRY_STOP_GRACE": "10s"})
    assert (out.status, out.requests) == (0, [])
    assert out.messages[-1] == ("Would give the service its stop signal within 20s of a stop and kill what is left of "
                                "it at 29.9s, inside API_REGISTRY_STOP_DEADLINE, 30s")


# The deregistration held by the agent for the stop's whole timeout.
HELD = {"API_REGISTRY_STOP_TIMEOUT": "6s"}
HELD_LINE = f'Put "https://registry:8501{DEREGISTER}": no answer from the agent within API_REGISTRY_STOP_TIMEOUT, 6s'


def test_other_signals_reach_the_service_while_the_stops_request_waits(run, emulated):
    # A SIGHUP during the held deregistration is the service's at once, not
    # once the request has given up; the stop itself goes on as ever.
    out = supervised(run, ["started", "TERM", "deregistered", "HUP", "child:1:SIGHUP"], listeners=[agent(replies=HUNG)],
                     env=HELD, timeout=20)
    assert (out.status, out.messages[2:]) == (3, [
        "Received SIGTERM: deregistering before the service stops", HELD_LINE, "Passing SIGTERM on to the service",
        "The service exited with status 3"])
    signals = [(event["signal"], event["deregistered"]) for event in out.child if event["event"] == "signal"]
    assert signals == [("SIGHUP", True), ("SIGTERM", True)], out.child
    hup = next(event for event in out.child if event.get("signal") == "SIGHUP")
    sent = next(entry for entry in out.sent if entry["signal"] == "HUP")
    # The request holds for 6 s; the signal comes well inside that.
    assert hup["time"] - sent["time"] < (3 if emulated else 1.5), (hup, sent)


def test_the_services_end_during_the_stops_request_is_reaped_at_once(run):
    # Killed from outside while the deregistration is held: no zombie is
    # left for the request's whole bound, and the lines are as ever.
    out = supervised(run, ["started", "TERM", "deregistered", "kill_child", "zombies"], listeners=[agent(replies=HUNG)],
                     env=HELD, timeout=20)
    assert (out.status, out.messages[2:]) == (137, [
        "Received SIGTERM: deregistering before the service stops", HELD_LINE, "Passing SIGTERM on to the service",
        "The service was ended by SIGKILL"])
    assert out.zombies == [], out.zombies
