# SPDX-License-Identifier: Apache-2.0
"""The supervisor acts on what the agent answered, never on the line that
shows it: a token that is also a word of the agent's answer is masked in
every line, and still the answer means what it says."""
import pytest

from harness import agent
from test_supervise import DEREGISTER, REGISTER, supervised

# The token is the first word of the agent's "Unknown check ID" and
# "Unknown service ID" answers: every line shows those answers as "***".
TOKEN = "Unknown"
TTL_TEMPLATE = b'{"ID": "web-1", "Name": "web", "Check": {"TTL": "3s"}}'


def test_a_check_that_the_agent_lost_is_found_whatever_the_line_masks(run):
    out = supervised(run, ["started", "until:2:/register", 0.3, "TERM"],
                     env={"API_REGISTRY_HEARTBEAT": "1", "API_REGISTRY_TOKEN": TOKEN}, template=TTL_TEMPLATE,
                     listeners=[agent(registry=True, events=[{"at": 1.2, "do": "forget"}])])
    targets = [r["target"] for r in out.requests]
    assert targets.count(REGISTER) == 2 and targets[-1] == DEREGISTER, targets
    assert not any("heartbeat failed" in m for m in out.messages), out.messages
    assert out.status == 3


@pytest.mark.parametrize("maintenance", [False, True])
def test_a_service_that_the_agent_forgot_is_not_registered_at_the_stop_whatever_the_line_masks(run, maintenance):
    # The drain waits for clients routed here: none are, once the agent
    # says that it knows no such service.
    env = {"API_REGISTRY_TOKEN": TOKEN, "API_REGISTRY_DRAIN": "5s",
           **({"API_REGISTRY_MAINTENANCE": "1"} if maintenance else {})}
    out = supervised(run, ["started", 1.0, "TERM"], env=env,
                     listeners=[agent(registry=True, events=[{"at": 0.5, "do": "forget"}])])
    assert 'Service "web-1" was not registered' in out.messages, out.messages
    assert not any(m.startswith("Draining") for m in out.messages), out.messages
    assert out.status == 3 and out.elapsed < 5, out.elapsed
