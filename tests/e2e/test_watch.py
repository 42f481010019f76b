# SPDX-License-Identifier: Apache-2.0
"""The watch against agents that misbehave: refusals that are lifted,
restarts without data, answers that cannot be used, agents that ignore the
wait, another writer, and a stop in the middle of a registration made
again. The supervisor runs as in test_supervise, against the scripted
agent that remembers what is registered."""
import json
import os
import re

import pytest

from harness import agent
from test_supervise import DEREGISTER, DOCUMENT, HELD, REGISTER, WATCH, supervised, targets, ticks_while_registered

TTL_TEMPLATE = b'{"ID": "web-1", "Name": "web", "Check": {"TTL": "%s"}}'
PASS = "/v1/agent/check/pass/service:web-1"


def events(out, name):
    return [r["time"] for r in out.records if r.get("event") == name]


def times(out, prefix):
    return [r["time"] for r in out.requests if r["target"].startswith(prefix)]


@pytest.mark.parametrize("outages", [[(1.0, 8.5)], [(1.0, 2.5), (12.0, 3.5), (25.0, 1.5)]],
                         ids=["refused-for-8s", "three-restarts-in-40s"])
def test_an_agent_that_restarts_without_its_data_has_the_registration_back_within_a_second_and_a_half(
        run, outages, emulated):
    # Each outage refuses every connection, then the agent listens again
    # with nothing registered: a restart that lost its data.
    downs = [{"at": at, "do": "down", "for": length, "forget": True} for at, length in outages]
    out = supervised(run, ["started", f"until:{len(outages)}:up", "until:%d:/register" % (len(outages) + 1), 0.3,
                           "TERM"], watch=True, listeners=[agent(registry=True, events=downs)])
    ups = events(out, "up")
    registrations = times(out, REGISTER)
    assert len(ups) == len(outages) and len(registrations) == len(outages) + 1, (ups, registrations)
    # At worst the next second's look, then the spread of up to 500 ms
    # before the document goes; a round trip and a loaded machine on top.
    bound = 1.5 * (3 if emulated else 1) + 0.25
    assert [round(r - u, 2) for u, r in zip(ups, registrations[1:]) if r - u > bound] == [], \
        list(zip(ups, registrations[1:]))
    # A restart is no removal to limit, nor a reaper to blame; one line
    # when contact is lost, and one when the agent answers again.
    lost = [m for m in out.messages if m.startswith("Lost contact with the agent: ")]
    assert len(lost) == len(outages) and all(m.endswith("; watching again in 1s") for m in lost), out.messages
    assert out.messages.count("The agent answers again") == len(outages)
    assert not [m for m in out.messages if "DeregisterCriticalServiceAfter" in m]
    assert out.status == 3 and targets(out)[-1] == DEREGISTER


@pytest.mark.parametrize("fields", [{}, {"env": {"API_REGISTRY_HEARTBEAT": "1"}, "template": TTL_TEMPLATE % b"3s"}],
                         ids=["held-look", "over-http1-with-the-heartbeat"])
def test_an_agent_that_restarts_faster_than_a_look_is_no_removal_to_limit(run, fields):
    # Three restarts in 6 s that drop the held look's connection (or, over
    # HTTP/1.1 with the heartbeat, the passes' kept one) and listen again at
    # once: each is registered again at once, none limited.
    forgets = [{"at": at, "do": "forget"} for at in (1.0, 3.5, 6.0)]
    out = supervised(run, ["started", "until:3:forget", "until:4:/register", 0.3, "TERM"], watch=True,
                     listeners=[agent(registry=True, events=forgets)], **fields)
    forgot, registrations = events(out, "forget"), times(out, REGISTER)
    assert len(registrations) == 4 and all(r - f < 2.5 for f, r in zip(forgot, registrations[1:])), \
        (forgot, registrations)
    assert not [m for m in out.messages if "DeregisterCriticalServiceAfter" in m], out.messages


def test_a_refused_look_backs_off_then_resumes_with_the_rotated_token(run):
    # The old token was revoked: each look with it is refused. Once the file
    # holds the new one, the next look (30 s later, a quarter either way)
    # carries it, and a later loss is registered again.
    old, new = "6f2b9c1e-old0-4c3b-9a8f-7e6d5c4b3a21", "0a1b2c3d-new0-4e5f-8a9b-0c1d2e3f4a5b"
    out = supervised(run, ["started", "until:1:/v1/agent/service/web-1", "write:/case/token:" + new, 20,
                           "until:3:/v1/agent/service/web-1", "until:2:/register", 0.3, "TERM"], watch=True,
                     env={"API_REGISTRY_TOKEN_FILE": "/case/token"}, files={"/case/token": old}, timeout=90,
                     listeners=[agent(registry=True, refuse_token=old, events=[{"at": 40, "do": "forget"}])])
    looks = [r for r in out.requests if r["target"].startswith(WATCH)]
    assert [dict(r["headers"])["X-Consul-Token"] for r in looks[:2]] == [old, new]
    assert 22 <= looks[1]["time"] - looks[0]["time"] <= 40, looks
    assert re.fullmatch(re.escape(f'Get "https://registry:8501{WATCH}": agent answered with status 403: ACL not found: '
                                  "the token may lack read access to the service, or may have been revoked; the "
                                  "service runs on, and the watch looks again in ") + r"[\d.]+s", out.messages[2])
    assert out.messages[3] == "The agent answers the watch again"
    assert targets(out, REGISTER) == [REGISTER] * 2 and out.status == 3


@pytest.mark.parametrize("reply, line", [
    ({"status": 403, "body": "Permission denied"},
     f'Get "https://registry:8501{WATCH}": agent answered with status 403: Permission denied: the token may lack read '
     "access to the service, or may have been revoked"),
    ({"status": 404, "body": "<html>no such page</html>"},
     f'Get "https://registry:8501{WATCH}": agent answered with status 404: <html>no such page</html>'),
    ({"status": 302, "headers": [["Location", "https://front.example/login"]]},
     f'Get "https://registry:8501{WATCH}": agent answered with status 302, a redirect to '
     '"https://front.example/login", which the watch does not follow'),
    ({"status": 200, "body": "{\"ID\": \"web-1\", \"Service\": \"web\"}" * 50, "cut_body": True,
      "headers": [["X-Consul-ContentHash", "abc"]]},
     f'Get "https://registry:8501{WATCH}": the agent\'s answer with status 200 was cut short'),
], ids=["forbidden", "not-the-agents-404", "redirect", "2xx-reset-mid-body"])
def test_an_answer_that_cannot_be_used_is_named_and_looked_at_again_later(run, reply, line):
    # One line naming what was answered; the service runs on; the next look
    # waits the refusals' pause, 30 s a quarter either way.
    out = supervised(run, ["started", 3.0, "TERM"], watch=True,
                     listeners=[agent(registry=True, watch_replies=[reply, {"registry": True}])])
    assert re.fullmatch(re.escape(line + "; the service runs on, and the watch looks again in ") + r"[\d.]+s",
                        out.messages[2]), out.messages
    pause = float(out.messages[2].rsplit(" ", 1)[1][:-1])
    assert 22.5 <= pause <= 37.5
    assert targets(out) == [REGISTER, WATCH, DEREGISTER]
    assert out.status == 3 and out.child[-1]["deregistered"]


def test_a_busy_agent_is_waited_for_as_long_as_it_asks(run):
    out = supervised(run, ["started", "until:2:/v1/agent/service/web-1", 0.3, "TERM"], watch=True,
                     listeners=[agent(registry=True, watch_replies=[
                         {"status": 429, "body": "slow down", "headers": [["Retry-After", "3"]]}, {"registry": True}])])
    looks = times(out, WATCH)
    assert looks[1] - looks[0] >= 2.9, looks
    assert out.messages[2] == (f'Lost contact with the agent: Get "https://registry:8501{WATCH}": agent answered with '
                               "status 429: slow down; watching again in 3s")
    assert out.messages[3] == "The agent answers again"


def test_an_agent_that_ignores_the_wait_is_looked_at_at_most_once_a_second(run):
    out = supervised(run, ["started", 8.0, "TERM"], watch=True, listeners=[agent(registry=True, ignore_wait=True)])
    looks = times(out, WATCH)
    # The first is answered at once by design; three held ones come back at
    # once before the floor; from then on at least 0.75 s apart.
    gaps = [b - a for a, b in zip(looks[4:], looks[5:])]
    assert len(looks) <= 12 and all(gap >= 0.7 for gap in gaps), looks
    floor = [m for m in out.messages if "at once with nothing changed" in m]
    assert floor == ['The agent answers the watch of "web-1" at once with nothing changed, though asked to wait 300s: '
                     "the looks are spaced from now on, 1s doubling to 30s"], out.messages


def test_an_overwritten_registration_is_named_once_and_not_sent_again(run):
    other = '{"ID": "web-1", "Name": "web", "Address": "192.0.2.99", "Port": 9090}'
    out = supervised(run, ["started", "until:1:overwrite", 1.5, "TERM"], watch=True,
                     listeners=[agent(registry=True, events=[{"at": 1.0, "do": "overwrite", "id": "web-1",
                                                              "body": other}])])
    assert targets(out, REGISTER) == [REGISTER]
    assert out.messages[2:4] == ['Service "web-1" as the agent shows it differs from this registration in Address, '
                                 "Port: another writer may have replaced it; it is not sent again",
                                 "Received SIGTERM: deregistering before the service stops"], out.messages


def test_a_loss_found_by_the_watch_has_its_checks_passed_at_once(run):
    # A 30 s TTL: the next scheduled pass is 10 s away. Over HTTP/2, where
    # the look is held beside the passes.
    out = supervised(run, ["started", "until:2:/register", 1.0, "TERM"], watch=True,
                     env={"API_REGISTRY_HEARTBEAT": "1"}, template=TTL_TEMPLATE % b"30s",
                     listeners=[agent(registry=True, http2=True, events=[{"at": 1.0, "do": "forget"}])])
    again = times(out, REGISTER)[1]
    assert [round(t - again, 2) for t in times(out, PASS) if 0 <= t - again <= 0.5], times(out, PASS)


@pytest.mark.parametrize("agent_fields, looks_at_least", [
    ({"hold_looks": 60}, 1),  # every look held a minute past its wait
    ({"pass_delay": 2.5}, 3),  # every pass takes 2.5 s of a 1 s interval: looks between them
], ids=["held-look", "stalled-passes"])
def test_the_watch_and_the_heartbeat_never_starve_each_other(run, agent_fields, looks_at_least, emulated):
    # Over HTTP/2, where the look is held beside the passes (over HTTP/1.1
    # with the heartbeat no look is held: see test_connections).
    out = supervised(run, ["started", 8.0, "TERM"], watch=True, env={"API_REGISTRY_HEARTBEAT": "1"},
                     template=TTL_TEMPLATE % b"3s", listeners=[agent(registry=True, http2=True, **agent_fields)])
    passes = times(out, PASS)
    gaps = [b - a for a, b in zip(passes, passes[1:])]
    # A pass every second, on its tick, whatever the look does; a stalled
    # pass delays the next by its own length at most.
    bound = 1.0 + (2.5 if agent_fields.get("pass_delay") else 0) + (1.5 if emulated else 0.4)
    assert len(passes) >= 3 and max(gaps) <= bound, gaps
    # Counted from the recorded times: a pass a tick, or one every second
    # tick where each pass is cut at its tick, which is then skipped.
    ticks = ticks_while_registered(out, 1.0) / (2 if agent_fields.get("pass_delay") else 1)
    assert ticks - 1 <= len(passes) <= ticks + 2, (ticks, passes)
    looks = times(out, WATCH)
    assert len(looks) >= looks_at_least, targets(out)
    if agent_fields.get("hold_looks"):
        # One look held throughout, the passes beside it.
        assert len(looks) == 2 and len([t for t in passes if t > looks[1]]) >= 5, (looks, passes)


def test_a_stop_during_a_held_registration_waits_for_it_and_deregisters_last(run):
    # The agent forgets; the registration made again is held 1.5 s before it
    # is applied. A stop meanwhile waits for it, so that the deregistration
    # comes after it on the wire and nothing stays registered.
    out = supervised(run, ["started", "until:2:/register", 0.3, "TERM"], watch=True,
                     listeners=[agent(registry=True, replies=[{"status": 200}, {"status": 200, "hold": 1.5}],
                                      events=[{"at": 1.0, "do": "forget"}])])
    applied = events(out, "applied")
    deregistered = times(out, DEREGISTER)
    assert len(applied) == 1 and deregistered and deregistered[0] > applied[0], (applied, deregistered)
    assert out.messages[2:] == ['Service "web-1" is no longer registered with the agent: registering again',
                                "Successfully registered", "Received SIGTERM: deregistering before the service stops",
                                "Successfully deregistered", "Passing SIGTERM on to the service",
                                "The service exited with status 3"], out.messages


def test_a_hundred_rotations_keep_the_memory_of_the_first(run, sanitized, emulated):
    # Long tokens, each read by a look (the agent changes the registration's
    # hash every 20 ms, so that each held look is answered at once): a run
    # that kept every token's masked forms would grow by megabytes.
    out = supervised(run, ["started", "rotate:1:/case/token:8192", 0.5, "rss:first", "rotate:99:/case/token:8192", 0.5,
                           "rss:last", "TERM"], watch=True, env={"API_REGISTRY_TOKEN_FILE": "/case/token"},
                     files={"/case/token": "6f2b9c1e-5d4a-4c3b-9a8f-7e6d5c4b3a21"},
                     listeners=[agent(registry=True, churn=0.02)])
    tokens = {dict(r["headers"]).get("X-Consul-Token") for r in out.requests}
    assert len(tokens) >= 50, len(tokens)
    rss = json.load(open(os.path.join(out.case_dir, "rss.json")))
    # AddressSanitizer holds freed memory back in its quarantine; a user-mode
    # emulator's resident set is its own too, which its translations of code
    # met for the first time grow by a few MiB at times. The native builds
    # hold the bound that megabytes of kept tokens would break.
    assert sanitized or rss["last"] - rss["first"] <= (4096 if emulated else 1024), rss  # KiB
    assert out.status == 3 and "Successfully deregistered" in out.messages


def test_the_heartbeats_passes_share_one_kept_connection(run):
    # Each pass's answer is read to its end, so that its connection serves
    # the next instead of a handshake a pass.
    out = supervised(run, ["started", 3.5, "TERM"], env={"API_REGISTRY_HEARTBEAT": "1"},
                     template=TTL_TEMPLATE % b"3s", listeners=[agent(registry=True)])
    ports = [r["peer_port"] for r in out.requests if r["target"].startswith(PASS)]
    assert len(ports) >= 3 and len(set(ports)) == 1, ports


def test_an_agent_that_cannot_hold_a_look_is_looked_at_every_five_minutes(run):
    out = supervised(run, ["started", 2.0, "TERM"], watch=True,
                     listeners=[agent(registry=True, watch_replies=[{"status": 200, "body": DOCUMENT.decode()}])])
    assert out.messages[2] == ('The agent\'s answer to the watch of "web-1" has no X-Consul-ContentHash: it cannot '
                               "hold a look, and the watch looks every 300s without blocking")
    assert targets(out) == [REGISTER, WATCH, DEREGISTER] and out.status == 3
