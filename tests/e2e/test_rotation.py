# SPDX-License-Identifier: Apache-2.0
"""What every request presents, read again at each request of a supervised
run: a rotated client certificate reaches the heartbeat and the stop alike,
against an nginx that verifies its clients; one that can no longer be read,
or does not match its key, keeps the last one, with one line."""
import pytest

from harness import Nginx
from test_supervise import DEREGISTER, supervised

PASS = "/v1/agent/check/pass/service:web-1"
FAIL = "/v1/agent/check/fail/service:web-1"
TTL_TEMPLATE = b'{"ID": "web-1", "Name": "web", "Check": {"TTL": "3s"}}'
# nginx verifies the client, and stores the checks' passes and fails as
# it stores the registration.
VERIFYING = Nginx("ssl_verify_client on; ssl_client_certificate /pki/ca.crt; "
                  "location /v1/agent/check/ { dav_methods PUT; create_full_put_path on; }")
IDENTITY = "/case/identity.pem"
# Both settings name one file, the certificate and its key in it, so that a
# rotation replaces the pair at once.
ENV = {"API_REGISTRY_HEARTBEAT": "1", "API_REGISTRY_CLIENT_CERT": IDENTITY, "API_REGISTRY_CLIENT_KEY": IDENTITY,
       "API_REGISTRY_MAINTENANCE": "1"}


def pem(pki, certificate, key):
    return open(f"{pki}/{certificate}.crt").read() + open(f"{pki}/{key}.key").read()


def clients(out):
    """Each request as nginx saw it: its path and the client's name."""
    return [(r["uri"].split("?")[0], r["client_dn"].removeprefix("CN=")) for r in out.nginx_requests()]


@pytest.mark.parametrize("rotated, after, connections, warning", [
    (("client-next", "client-next"), "web-1-next", 2, None),
    # Half a rotation: the old key beside the new certificate.
    (("client-next", "client"), "web-1", 1,
     f"client key {IDENTITY} does not match client certificate {IDENTITY}; the client certificate read last is used"),
], ids=["rotated", "mismatched"])
def test_a_rotated_client_certificate_reaches_the_heartbeat_and_the_stop(run, pki, rotated, after, connections,
                                                                         warning):
    out = supervised(run, ["started", 1.2, f"write:{IDENTITY}:" + pem(pki, *rotated), 2.5, "TERM"], env=ENV,
                     template=TTL_TEMPLATE, files={IDENTITY: pem(pki, "client", "client")}, nginx=VERIFYING,
                     listeners=[])
    seen = clients(out)
    assert seen[0] == ("/v1/agent/service/register", "web-1"), seen
    # Once the rotated one is offered, never the one before it again.
    names = [name for _, name in seen]
    assert names == sorted(names, key=lambda name: name == after), seen
    assert [path for path, _ in seen][-2:] == ["/v1/agent/service/maintenance/web-1", DEREGISTER], seen
    assert seen[-1][1] == after and sum(path == PASS and name == after for path, name in seen) >= 1, seen
    assert all(r["status"].startswith("2") for r in out.nginx_requests()), out.nginx_requests()
    # The passes keep their connection while the certificate stays; the
    # rotated one is offered on a new one.
    assert len({r["connection"] for r in out.nginx_requests() if r["uri"].startswith(PASS)}) == connections
    assert [m for m in out.messages if "client" in m] == ([warning] if warning else []), out.messages
    assert out.status == 3, out.messages


def test_a_client_certificate_gone_before_the_service_ends_still_fails_its_checks(run, pki):
    # The file becomes a FIFO, which a read at a request refuses at once:
    # the checks are failed and the service deregistered with the pair read
    # last, and the line says so once.
    out = supervised(run, ["started", 0.5, f"replace:{IDENTITY}:fifo"], env=ENV, template=TTL_TEMPLATE,
                     files={IDENTITY: pem(pki, "client", "client")}, nginx=VERIFYING, listeners=[],
                     program=["/bin/sh", "-c", "touch /case/child.started; sleep 2; exit 7"])
    seen = clients(out)
    assert [entry for entry in seen if entry[0] != PASS][-2:] == [(FAIL, "web-1"), (DEREGISTER, "web-1")], seen
    assert out.messages.count(f"API_REGISTRY_CLIENT_CERT: read {IDENTITY}: a FIFO, not a regular file; "
                              "the client certificate read last is used") == 1, out.messages
    assert out.status == 7, out.messages
