# SPDX-License-Identifier: Apache-2.0
"""How many connections a supervisor keeps at the agent. Over HTTP/2 the
held look, the heartbeat's passes and the stop's requests are streams of one
connection; over HTTP/1.1 with the heartbeat on, no look is held, so that
the passes' kept connection is the only one. The scripted agent numbers its
connections, and each request's record names the one it came on."""
import pytest

from harness import agent
from test_supervise import DEREGISTER, HELD, REGISTER, WATCH, supervised, targets

TTL_TEMPLATE = b'{"ID": "web-1", "Name": "web", "Check": {"TTL": "%s"}}'
PASS = "/v1/agent/check/pass/service:web-1"
HEARTBEAT = {"API_REGISTRY_HEARTBEAT": "1"}


def after_registration(out):
    """The requests that follow the first registration: the steady state and the stop."""
    return out.requests[1:]


def test_over_http2_the_held_look_the_passes_and_the_stop_are_streams_of_one_connection(run):
    out = supervised(run, ["started", "until:1:hash=", 3.5, "TERM"], watch=True, env=HEARTBEAT,
                     template=TTL_TEMPLATE % b"3s", listeners=[agent(registry=True, http2=True)])
    rest = after_registration(out)
    assert {r["version"] for r in out.requests} == {"HTTP/2"}, out.requests
    assert len(targets(out, PASS)) >= 3 and targets(out, HELD) and targets(out)[-1] == DEREGISTER, targets(out)
    # Each look held (for the heartbeat's interval), the passes beside it on
    # the same connection, and the stop's deregistration a new stream of it:
    # no handshake at the stop.
    assert len({r["connection"] for r in rest}) == 1, [(r["target"], r["connection"]) for r in rest]
    assert out.status == 3 and "Successfully deregistered" in out.messages, out.messages


@pytest.mark.parametrize("env, template", [({}, None), (HEARTBEAT, TTL_TEMPLATE % b"3s")],
                         ids=["watch", "watch-and-heartbeat"])
def test_over_http2_a_stop_with_maintenance_mode_rides_the_held_connection(run, env, template):
    fields = {"template": template} if template else {}
    out = supervised(run, ["started", "until:1:hash=", 0.5, "TERM"], watch=True,
                     env={**env, "API_REGISTRY_MAINTENANCE": "1"}, listeners=[agent(registry=True, http2=True)],
                     **fields)
    rest = after_registration(out)
    assert [r["target"].split("?")[0] for r in rest][-2:] == ["/v1/agent/service/maintenance/web-1", DEREGISTER], \
        targets(out)
    assert len({r["connection"] for r in rest}) == 1, [(r["target"], r["connection"]) for r in rest]
    assert out.status == 3 and out.messages[-4:-2] == ['Service "web-1" is in maintenance mode',
                                                       "Successfully deregistered"], out.messages


def test_over_http1_without_the_heartbeat_the_stop_opens_a_connection_of_its_own(run):
    # The held look is abandoned at the stop, and with it its connection:
    # HTTP/1.1 has no other stream to put the deregistration on.
    out = supervised(run, ["started", "until:1:hash=", 0.5, "TERM"], watch=True, listeners=[agent(registry=True)])
    looks = [r for r in out.requests if r["target"].startswith(WATCH)]
    stop = out.requests[-1]
    assert stop["target"] == DEREGISTER and {r["connection"] for r in looks} == {looks[0]["connection"]}, out.requests
    assert stop["connection"] not in {r["connection"] for r in looks} and out.status == 3


def test_over_http1_with_the_heartbeat_no_look_is_held_and_one_connection_serves_all(run):
    out = supervised(run, ["started", 3.5, "TERM"], watch=True, env=HEARTBEAT, template=TTL_TEMPLATE % b"3s",
                     listeners=[agent(registry=True)])
    rest = after_registration(out)
    # One look at the start, answered at once; the passes watch from then on.
    assert targets(out, WATCH) == [WATCH] and len(targets(out, PASS)) >= 3, targets(out)
    assert {r["version"] for r in rest} == {"HTTP/1.1"} and targets(out)[-1] == DEREGISTER, targets(out)
    assert len({r["connection"] for r in rest}) == 1, [(r["target"], r["connection"]) for r in rest]
    assert out.status == 3 and "Successfully deregistered" in out.messages, out.messages


GONE = 'Service "web-1" is no longer registered with the agent: registering again'
CHECK_GONE = 'Service "web-1" is no longer registered with the agent (its check is unknown): registering again'


@pytest.mark.parametrize("event, first, line", [
    # The agent drops its connections and comes back without its data: the
    # kept connection's close asks for a look at once.
    ({"do": "forget"}, [WATCH, REGISTER, PASS], GONE),
    # An operator removes the service, the connection stays: the next pass
    # finds its check unknown, and one look confirms that it is gone.
    ({"do": "remove", "id": "web-1"}, [PASS, WATCH, REGISTER, PASS], CHECK_GONE),
], ids=["agent-restarts-without-its-data", "operator-removes-it"])
def test_over_http1_with_the_heartbeat_a_loss_is_confirmed_by_one_look_and_registered_again(run, event, first, line,
                                                                                          emulated):
    out = supervised(run, ["started", "until:2:/register", 0.5, "TERM"], watch=True, env=HEARTBEAT,
                     template=TTL_TEMPLATE % b"3s", listeners=[agent(registry=True, events=[{**event, "at": 1.0}])])
    happened = next(r["time"] for r in out.records if r.get("event") == event["do"])
    after = [r for r in out.requests if r["time"] > happened]
    path = [r["target"].split("?")[0] for r in after]
    assert path[:len(first)] == [t.split("?")[0] for t in first], targets(out)
    assert not [t for t in targets(out, WATCH) if "wait=" in t or "hash=" in t], targets(out)
    assert out.messages[2:4] == [line, "Successfully registered"], out.messages
    # A restart is back as a held look would have it: at once, then the
    # spread of up to 500 ms; a pass a second finds a removal within one.
    again = next(r["time"] for r in after if r["target"] == REGISTER)
    assert again - happened <= (1.0 if event["do"] == "forget" else 1.5) * (3 if emulated else 1) + 0.25, \
        again - happened
    # A restart drops the kept connection and the next comes up in its place;
    # a removal leaves it as it was. One at a time either way.
    kept = {r["connection"] for r in after}
    assert len(kept) == 1, [(r["target"], r["connection"]) for r in after]
    assert (kept == {out.requests[1]["connection"]}) == (event["do"] == "remove"), out.requests
    assert not [m for m in out.messages if "DeregisterCriticalServiceAfter" in m], out.messages


@pytest.mark.parametrize("http2", [True, False], ids=["http2", "http1"])
def test_at_the_services_own_end_the_fails_and_the_deregistration_ride_the_kept_connection(run, http2):
    out = supervised(run, [], program=["/bin/sh", "-c", "sleep 1.5; exit 7"], watch=True, env=HEARTBEAT,
                     template=TTL_TEMPLATE % b"3s", listeners=[agent(registry=True, http2=http2)])
    rest = after_registration(out)
    assert [r["target"].split("?")[0] for r in rest][-2:] == ["/v1/agent/check/fail/service:web-1", DEREGISTER], \
        targets(out)
    assert len({r["connection"] for r in rest}) == 1, [(r["target"], r["connection"]) for r in rest]
    assert out.status == 7 and "Successfully deregistered" in out.messages, out.messages


def test_over_http1_with_the_heartbeat_an_agent_down_for_a_while_has_it_back_as_under_a_held_look(run, emulated):
    # The agent goes away for 3 s and comes back without its data: its close
    # of the passes' connection starts the watch's looks, tried each second.
    out = supervised(run, ["started", "until:1:up", "until:2:/register", 0.3, "TERM"], watch=True, env=HEARTBEAT,
                     template=TTL_TEMPLATE % b"3s",
                     listeners=[agent(registry=True, events=[{"at": 1.0, "do": "down", "for": 3.0, "forget": True}])])
    up = next(r["time"] for r in out.records if r.get("event") == "up")
    again = [r["time"] for r in out.requests if r["target"] == REGISTER][1]
    assert again - up <= 1.5 * (3 if emulated else 1) + 0.25, again - up
    assert not [t for t in targets(out, WATCH) if "wait=" in t or "hash=" in t], targets(out)
    lost = [m for m in out.messages if m.startswith("Lost contact with the agent: ")]
    assert len(lost) == 1 and out.messages.count("The agent answers again") == 1, out.messages
    assert out.status == 3 and targets(out)[-1] == DEREGISTER, targets(out)
