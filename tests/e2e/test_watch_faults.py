# SPDX-License-Identifier: Apache-2.0
"""The watch's and the heartbeat's error paths, as the wire and the lines
show them: an agent without the content hash, a busy agent, a registration
made again that is refused, a heartbeat that fails for a while, an agent
that forgets on every look, slow passes and short TTLs. Each runs the
supervisor as test_supervise does, against the scripted agent, and judges
by what arrived when (the agent records each request's time) and by what
was said."""
import json
import os
import re

import pytest

from harness import agent
from test_supervise import DEREGISTER, HELD, REGISTER, WATCH, supervised, targets

TTL_TEMPLATE = b'{"ID": "web-1", "Name": "web", "Check": {"TTL": "%s"}}'
PASS = "/v1/agent/check/pass/service:web-1"
GONE = 'Service "web-1" is no longer registered with the agent: registering again'
# The agent's own answer to a look at a service that it does not know.
UNKNOWN = {"status": 404, "body": "unknown service ID: web-1"}
REAPER = ('Service "web-1" was registered again 3 times within 10 minutes while the agent answered throughout: an '
          "operator removes it, or a check that stays critical past its DeregisterCriticalServiceAfter makes the "
          "agent remove it each time")


def times(out, prefix):
    return [r["time"] for r in out.requests if r["target"].startswith(prefix)]


def seconds(text):
    """A pause as a line gives it ("750ms", "1.2s", "5m"), in seconds."""
    number, unit = re.fullmatch(r"([\d.]+) ?(ms|s|m)", text).groups()
    return float(number) * {"ms": 0.001, "s": 1, "m": 60}[unit]


def pause_at_end(line):
    return seconds(re.search(r"(?:in|every) (\S+(?: ?m?s)?)$", line).group(1))


def test_an_agent_without_the_hash_is_said_once_and_never_asked_to_hold(run):
    # The agent answers the first look with its hash, the held one without
    # (a front that drops the header), and another writer's address: one
    # line, the answer still compared with what was sent, since no hash
    # says that it is the one already seen, and from then on no look may
    # carry the hash and wait of the old answer.
    plain = {"status": 200, "body": '{"ID": "web-1", "Name": "web", "Address": "192.0.2.99"}'}
    out = supervised(run, ["started", "until:2:/v1/agent/service/web-1", 1.5, "TERM"], watch=True,
                     listeners=[agent(registry=True, watch_replies=[{"registry": True}, plain])])
    cannot = [m for m in out.messages if "X-Consul-ContentHash" in m or "differs" in m]
    assert cannot == ['The agent\'s answer to the watch of "web-1" has no X-Consul-ContentHash: it cannot hold a look, '
                      "and the watch looks every 300s without blocking",
                      'Service "web-1" as the agent shows it differs from this registration in Address: another '
                      "writer may have replaced it; it is not sent again"], out.messages
    looks = targets(out, WATCH)
    assert looks[0] == WATCH and looks[1].startswith(HELD) and "&wait=" in looks[1], looks
    # The next look comes 5 min later: none in this run, and the service
    # and the stop go on as ever.
    assert len(looks) == 2 and targets(out)[-1] == DEREGISTER and out.status == 3, targets(out)


@pytest.mark.parametrize("reply, low, high", [
    ({"status": 429, "body": "slow down"}, 0.75, 1.25),  # the first step of the contact back-off
    ({"status": 429, "body": "slow down", "headers": [["Retry-After", "0"]]}, 0.75, 1.25),  # never below it
    ({"status": 429, "body": "slow down", "headers": [["Retry-After", "2"]]}, 2, 2),
    ({"status": 429, "body": "slow down", "headers": [["Retry-After", "3600"]]}, 300, 300),  # at most 5 min
    ({"status": 503, "body": "restarting"}, 0.75, 1.25),
], ids=["429", "429-retry-after-0", "429-retry-after-2", "429-retry-after-an-hour", "503"])
def test_a_busy_agent_is_lost_contact_and_looked_at_after_its_pause(run, reply, low, high, emulated):
    # A busy agent is no refusal: contact is lost (one line, with the pause),
    # the next look waits that pause, and the answer after it is said.
    steps = ["started", "until:2:/v1/agent/service/web-1", 0.3, "TERM"] if high < 10 else \
        ["started", "until:1:/v1/agent/service/web-1", 0.5, "TERM"]
    out = supervised(run, steps, watch=True,
                     listeners=[agent(registry=True, watch_replies=[reply, {"registry": True}])])
    lost = [m for m in out.messages if m.startswith("Lost contact with the agent: ")]
    status = reply["status"]
    assert len(lost) == 1 and lost[0].startswith(
        f'Lost contact with the agent: Get "https://registry:8501{WATCH}": agent answered with status {status}: '
        f'{reply["body"]}; watching again in '), out.messages
    pause = pause_at_end(lost[0])
    assert low - 0.001 <= pause <= high + 0.001, lost
    looks = times(out, WATCH)
    if high < 10:
        # Not before the pause that the line gives, and not much after it.
        assert pause - 0.05 <= looks[1] - looks[0] <= pause + (2.0 if emulated else 0.6), (pause, looks)
        assert "The agent answers again" in out.messages, out.messages
    else:
        assert len(looks) == 1, looks
    assert targets(out, REGISTER) == [REGISTER] and out.status == 3


@pytest.mark.parametrize("refusal, again", [
    # Refused: the same answer would come again at once; 30 s a quarter
    # either way before the next look.
    ({"status": 403, "body": "Permission denied"}, False),
    # Busy: a second after, the next look finds it gone still and sends it
    # again, within the budget.
    ({"status": 500, "body": "restarting"}, True),
], ids=["refused", "busy"])
def test_a_registration_made_again_that_fails_is_said_and_paused_after(run, refusal, again):
    out = supervised(run, ["started", "until:1:forget", 3.5, "TERM"], watch=True,
                     listeners=[agent(registry=True, replies=[{"status": 200}, refusal, {"status": 200}],
                                      events=[{"at": 1.0, "do": "forget"}])])
    failed = (f'Put "https://registry:8501{REGISTER}": agent answered with status {refusal["status"]}: '
              f'{refusal["body"]}')
    said = [m for m in out.messages[2:] if not m.startswith("Lost contact") and m != "The agent answers again"]
    if again:
        assert said[:4] == [GONE, failed, GONE, "Successfully registered"], out.messages
        assert targets(out, REGISTER) == [REGISTER] * 3
    else:
        assert said[:2] == [GONE, failed] and said[2] == "Received SIGTERM: deregistering before the service stops", \
            out.messages
        # Nothing more until the stop: no look, no registration.
        after = [r["target"] for r in out.requests if r["time"] > times(out, REGISTER)[1]]
        assert after == [DEREGISTER], after
    assert out.status == 3 and targets(out)[-1] == DEREGISTER


def test_a_heartbeat_that_fails_for_a_while_is_said_once_a_change(run):
    # A 3 s TTL: a pass each second. The agent refuses two runs of passes;
    # each run is one warning, and each recovery one line, not one a tick.
    ok, busy = {"registry": True}, {"status": 500, "body": "check store busy"}
    replies = [ok, busy, busy, busy, ok, ok, busy, busy, ok]
    out = supervised(run, ["started", f"until:{len(replies) + 1}:{PASS}", 0.2, "TERM"],
                     env={"API_REGISTRY_HEARTBEAT": "1"}, template=TTL_TEMPLATE % b"3s",
                     listeners=[agent(registry=True, pass_replies=replies)])
    heartbeat = [m for m in out.messages if "heartbeat" in m]
    failed = "The heartbeat failed: Put \"https://registry:8501" + PASS
    assert len(heartbeat) == 4 and [m.startswith(failed) for m in heartbeat] == [True, False, True, False], \
        out.messages
    assert heartbeat[0].endswith(": agent answered with status 500: check store busy"), heartbeat
    assert heartbeat[1] == heartbeat[3] == "The heartbeat passes again", heartbeat
    assert targets(out, REGISTER) == [REGISTER] and out.status == 3


@pytest.mark.waits_out_a_bound
def test_an_agent_that_forgets_on_every_look_meets_the_budget(run, emulated):
    # Every look finds the service gone: two registrations again at once,
    # the third 30 s after the second, with the warning that names the
    # likely cause, and nothing sent in a loop meanwhile.
    out = supervised(run, ["started", "until:4:/register", 1.0, "TERM"], watch=True, timeout=90,
                     listeners=[agent(registry=True, watch_replies=[UNKNOWN])])
    registered = times(out, REGISTER)
    assert len(registered) == 4, targets(out)
    assert registered[2] - registered[1] < 2 and 30 <= registered[3] - registered[2] + 0.05 <= 32 + 3 * emulated, \
        registered
    assert out.messages.count(GONE) == 4 and out.messages.count(REAPER) == 1, out.messages
    # Each registration is followed by one look, no more.
    assert len(times(out, WATCH)) <= len(registered) + 1, targets(out)
    assert out.status == 3 and targets(out)[-1] == DEREGISTER


def test_an_agent_that_restarts_without_its_data_is_no_removal_to_the_heartbeat(run, emulated):
    # The watch off: the passes alone find the agent away (each outage
    # spans a tick of 500 ms or more), and then its checks unknown. Three
    # restarts, each mended before the next, are three registrations at
    # once, none limited by the budget of removals and no reaper blamed.
    apart = 6.0 if emulated else 2.5
    downs = [{"at": 1.0 + n * apart, "do": "down", "for": 0.8, "forget": True} for n in range(3)]
    out = supervised(run, ["started", "until:3:up", "until:4:/register", 0.3, "TERM"],
                     env={"API_REGISTRY_HEARTBEAT": "1"}, template=TTL_TEMPLATE % b"1500ms",
                     listeners=[agent(registry=True, events=downs)])
    ups, registered = [r["time"] for r in out.records if r.get("event") == "up"], times(out, REGISTER)
    # The next tick's pass, then the spread of up to 500 ms before the document.
    assert len(registered) == 4 and all(r - u < 2 for u, r in zip(ups, registered[1:])), (ups, registered)
    assert out.messages.count('Service "web-1" is no longer registered with the agent (its check is unknown): '
                              "registering again") == 3 and REAPER not in out.messages, out.messages
    assert out.status == 3 and targets(out)[-1] == DEREGISTER


# The heartbeat's bounds.
@pytest.mark.parametrize("delay, cut", [(0.4, False), (2.5, True)], ids=["within-the-tick", "past-the-tick"])
def test_a_slow_pass_is_bounded_by_its_tick_and_never_piles_up(run, delay, cut, emulated):
    # A 3 s TTL, a tick each second. A pass answered within it passes; one
    # answered after it is given up at the tick, said once, and the tick
    # that it reached is skipped, not caught up: one pass at a time, the
    # next at most two ticks after, however long the agent would take.
    out = supervised(run, ["started", f"until:5:{PASS}", 0.5, "TERM"], env={"API_REGISTRY_HEARTBEAT": "1"},
                     template=TTL_TEMPLATE % b"3s", listeners=[agent(registry=True, pass_delay=delay)])
    passes = times(out, PASS)
    gaps = [b - a for a, b in zip(passes[1:], passes[2:])]
    slack = 1.5 if emulated else 0.45
    assert gaps and max(gaps) <= (2 if cut else 1) + slack, gaps
    # No more than one a tick over the run (the second comes at a random
    # point of the first interval).
    assert len(passes) <= (passes[-1] - passes[1]) / 1.0 + 2.5, passes
    failed = [m for m in out.messages if m.startswith("The heartbeat failed: ")]
    assert len(failed) == (1 if cut else 0) and "The heartbeat passes again" not in out.messages, out.messages
    assert out.status == 3 and targets(out)[-1] == DEREGISTER


def test_a_ttl_of_300ms_is_passed_every_100ms(run, emulated):
    # The tick follows a short TTL down to its floor of 100 ms: the TTL is
    # three ticks, so that a late pass does not let it lapse.
    out = supervised(run, ["started", f"until:12:{PASS}", "TERM"], env={"API_REGISTRY_HEARTBEAT": "1"},
                     template=TTL_TEMPLATE % b"300ms", listeners=[agent(registry=True)])
    passes = times(out, PASS)[1:]
    gaps = sorted(b - a for a, b in zip(passes, passes[1:]))
    assert len(gaps) >= 10 and gaps[len(gaps) // 2] <= 0.1 + (0.2 if emulated else 0.05), gaps
    # Counted from the recorded times: a pass a tick, none caught up.
    assert len(passes) <= (passes[-1] - passes[0]) / 0.1 + 2, passes
    assert not [m for m in out.messages if "heartbeat" in m] and out.status == 3, out.messages


@pytest.mark.parametrize("ttl, line", [
    ("0s", 'the TTL of the check "service:web-1" is 0'),
    ("0ms", 'the TTL of the check "service:web-1" is 0'),
    ("299ms", 'the TTL of the check "service:web-1", 299ms, is shorter than 300ms: no heartbeat can keep it passing'),
    ("299499us", 'the TTL of the check "service:web-1", 299ms, is shorter than 300ms: no heartbeat can keep it '
                 "passing"),
])
def test_a_ttl_that_no_heartbeat_can_keep_is_one_line(run, ttl, line):
    # Should the run go on, the service ends at once, and so does the run.
    out = supervised(run, [], env={"API_REGISTRY_HEARTBEAT": "1"}, template=TTL_TEMPLATE % ttl.encode(),
                     child_args=["--exit", "0"])
    assert (out.status, out.messages, out.requests, out.child) == (1, ["/.app.config: " + line], [], [])


def test_the_shortest_ttl_that_a_heartbeat_keeps_is_shown_with_its_tick(run):
    out = run(template=TTL_TEMPLATE % b"300ms", args=["--dry-run", "--", "sleep", "1"],
              env={"PATH": "/usr/bin:/bin", "API_REGISTRY_HEARTBEAT": "1"}, listeners=[agent()])
    assert out.status == 0 and 'Would pass the check "service:web-1" every 100ms' in out.messages, out.messages


# Supervisors side by side, each with a template of its own (the ID web-N)
# and sleep as its service, its log to /case/fleet-N.log: once the agent
# has recorded WANTED requests whose target holds TEXT (30 s at most), each
# is stopped, and its status noted in /case/fleet.json.
FLEET = r"""
import json, os, signal, subprocess, sys, time
count, text, wanted, ttl = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
fleet = []
for n in range(count):
    document = {"ID": f"web-{n}", "Name": "web", **({"Check": {"TTL": ttl}} if ttl else {})}
    open(f"/case/fleet-{n}.json", "w").write(json.dumps(document))
    fleet.append(subprocess.Popen(["/sut/register-service", "--", "/usr/bin/sleep", "60"],
                                  env={**os.environ, "API_REGISTRY_TEMPLATE": f"/case/fleet-{n}.json"},
                                  stderr=open(f"/case/fleet-{n}.log", "w")))
def seen():
    try:
        return sum(text in json.loads(line).get("target", "") for line in open("/case/records.jsonl"))
    except FileNotFoundError:
        return 0
deadline = time.monotonic() + 30
while seen() < wanted and time.monotonic() < deadline:
    time.sleep(0.02)
time.sleep(0.3)
for supervisor in fleet:
    supervisor.send_signal(signal.SIGTERM)
json.dump({"seen": seen(), "statuses": [supervisor.wait() for supervisor in fleet]}, open("/case/fleet.json", "w"))
"""
FLEET_SIZE = 8


def fleet(run, text, wanted, ttl="", **fields):
    out = run(command="/usr/bin/python3", env={"PATH": "/usr/bin:/bin", **fields.pop("env", {})},
              args=["-c", FLEET, str(FLEET_SIZE), text, str(wanted), ttl], timeout=90, **fields)
    ended = json.load(open(os.path.join(out.case_dir, "fleet.json")))
    assert ended["seen"] >= wanted and ended["statuses"] == [143] * FLEET_SIZE, ended
    return out


def spread(values):
    return max(values) - min(values)


def test_supervisors_that_lose_the_agent_together_register_again_apart(run, emulated):
    # The agent restarts without its data: every held look is cut at once,
    # and each supervisor looks again a second later. Each then waits a
    # random 0 to 500 ms before it sends its document, so that the agent
    # that comes back is not hit by the whole host in one millisecond: the
    # eight land over more than 50 ms (all within 50 ms by chance: 1 in 10^6).
    out = fleet(run, "/register?", 2 * FLEET_SIZE, env={"API_REGISTRY_WATCH": "1"},
                listeners=[agent(registry=True, events=[{"at": 6.0 if emulated else 2.0, "do": "down", "for": 0.5,
                                                         "forget": True}])])
    up = next(r["time"] for r in out.records if r.get("event") == "up")
    again = [r["time"] for r in out.requests if r["target"] == REGISTER and r["time"] > up]
    assert len(again) == FLEET_SIZE and spread(again) > 0.05, sorted(round(t - up, 3) for t in again)


def test_supervisors_started_together_do_not_pass_together(run):
    # The second pass of each comes at a random point of its first
    # interval (a second, for a 3 s TTL): apart by more than 0.1 s over
    # the eight (all within it by chance: 1 in 10^6).
    out = fleet(run, "/v1/agent/check/pass/", 3 * FLEET_SIZE, ttl="3s", env={"API_REGISTRY_HEARTBEAT": "1"},
                listeners=[agent(registry=True)])
    seconds_pass = []
    for n in range(FLEET_SIZE):
        passes = times(out, f"/v1/agent/check/pass/service:web-{n}?")
        assert len(passes) >= 2, (n, passes)
        seconds_pass.append(passes[1] - passes[0])
    assert spread(seconds_pass) > 0.1, seconds_pass
