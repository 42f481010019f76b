# SPDX-License-Identifier: Apache-2.0
"""The HTTPS exchange: redirects, TLS verification, proxies and time bounds."""
import pytest

from conftest import agent

PATH = "/v1/agent/service/register?replace-existing-checks=true"
URL = f"https://registry:8501{PATH}"
DOCUMENT = b'{"Name":"web","Address":"__IP__"}'
FILLED = DOCUMENT.replace(b"__IP__", b"192.0.2.10")


def other(replies=None, mode="tls", port=8443):
    return agent(name="other", host="127.0.0.3", port=port, replies=replies, mode=mode)


def redirect(status, location):
    return {"status": status, "headers": [["Location", location]], "body": "moved"}


def send_failure(out, cause):
    assert out.status == 1
    assert out.messages == [f'Put "{URL}": {cause}'] * 2


@pytest.mark.parametrize("status", [307, 308])
def test_307_308_repeat_the_put_at_the_new_location(run, status):
    out = run(template=DOCUMENT, listeners=[
        agent(replies=[redirect(status, f"https://other.test:8443/v1/moved?x=1")]), other()])
    assert (out.status, out.messages) == (0, ["Successfully registered"])
    first, second = out.requests
    assert (second["listener"], second["method"], second["target"]) == ("other", "PUT", "/v1/moved?x=1")
    assert second["body"] == first["body"] == FILLED
    assert dict(second["headers"])["Host"] == "other.test:8443"


@pytest.mark.parametrize("status", [301, 302, 303])
@pytest.mark.parametrize("answer", [200, 404])
def test_301_302_303_go_on_with_a_get_that_registers_nothing(run, status, answer):
    out = run(template=DOCUMENT, listeners=[agent(replies=[redirect(status, "/ui/"), {"status": answer}])])
    send_failure(out, f'the agent answered {status} and the registration went on as a GET to '
                      f'"https://registry:8501/ui/": nothing was registered')
    first, second = out.requests
    assert (second["method"], second["target"], second["body"]) == ("GET", "/ui/", b"")
    assert "Content-Length" not in dict(second["headers"])


def test_failure_after_a_redirect_names_where(run):
    out = run(listeners=[agent(replies=[redirect(307, "https://other.test:8443/v1/x")]),
                         {**other(), "cert": "/pki/rogue.crt", "key": "/pki/rogue.key"}])
    send_failure(out, 'after a redirect to "https://other.test:8443/v1/x": '
                      'SSL certificate problem: unable to get local issuer certificate')


def test_ten_redirects_are_followed(run):
    chain = [redirect(308, f"/hop{i}") for i in range(10)] + [{"status": 200}]
    out = run(listeners=[agent(replies=chain)])
    assert (out.status, out.messages) == (0, ["Successfully registered"])
    assert [r["target"] for r in out.requests] == [PATH] + [f"/hop{i}" for i in range(10)]


def test_the_eleventh_redirect_fails(run):
    out = run(listeners=[agent(replies=[redirect(307, "/again")])])
    send_failure(out, "stopped after 10 redirects")
    assert len(out.requests) == 11


def test_redirect_off_https_is_refused(run):
    out = run(listeners=[agent(replies=[redirect(308, "http://other.test:8443/v1/x")]), other(mode="plain")])
    send_failure(out, 'refused to follow a redirect to "http://other.test:8443/v1/x": not an https URL')
    assert [r["listener"] for r in out.requests] == ["agent"]


@pytest.mark.parametrize("name, kwargs, cause", [
    ("refused", {}, "Failed to connect to registry port 8501 after"),
    ("unknown host", {"env": {"API_REGISTRY_ADDR": "nowhere.test"}, "dns": {}},
     "Could not resolve host: nowhere.test"),
    ("plain HTTP", {"listeners": [agent(mode="plain")]}, "wrong version number"),
    ("wrong name", {"s_server": ["-accept", "127.0.0.2:8501", "-cert", "/pki/wrong.crt", "-key", "/pki/wrong.key",
                                 "-www"], "wait_ports": [("127.0.0.2", 8501)]},
     "SSL: no alternative certificate subject name matches target host name 'registry'"),
    ("untrusted", {"s_server": ["-accept", "127.0.0.2:8501", "-cert", "/pki/rogue.crt", "-key", "/pki/rogue.key",
                                "-www"], "wait_ports": [("127.0.0.2", 8501)]},
     "SSL certificate problem: unable to get local issuer certificate"),
    ("TLS 1.1 only", {"s_server": ["-accept", "127.0.0.2:8501", "-cert", "/pki/agent.crt", "-key", "/pki/agent.key",
                                   "-www", "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"],
                      "wait_ports": [("127.0.0.2", 8501)]}, "error:"),
    ("closed", {"listeners": [agent(replies=[{"close": True}])]}, "Empty reply from server"),
])
def test_exchange_failures(run, name, kwargs, cause):
    out = run(**kwargs)
    assert out.status == 1, name
    assert out.messages[0] == out.messages[1] and len(out.messages) == 2
    url = URL.replace("registry", kwargs.get("env", {}).get("API_REGISTRY_ADDR", "registry"))
    assert out.messages[0].startswith(f'Put "{url}": ') and cause in out.messages[0], out.messages


def test_tls_handshake_is_bounded_at_10_s(run):
    out = run(listeners=[agent(mode="silent")])
    send_failure(out, "TLS handshake timed out after 10 s")
    assert 9 < out.elapsed < 20


def test_connecting_is_bounded_at_30_s(run):
    out = run(env={"API_REGISTRY_ADDR": "127.0.0.9"}, stall_connect=("127.0.0.9", 8501))
    assert out.status == 1
    assert "Connection timed out after 30" in out.messages[0] or "Timeout was reached" in out.messages[0]
    assert 29 < out.elapsed < 40


def test_whole_exchange_is_bounded_at_60_s(run):
    out = run(listeners=[agent(replies=[{"stall": True}])])
    send_failure(out, "no answer from the agent within 60 s")
    assert 59 < out.elapsed < 70


def test_bound_covers_the_whole_redirect_chain(run):
    slow = {**redirect(307, "/next"), "delay": 25}
    out = run(listeners=[agent(replies=[slow, slow, slow])])
    send_failure(out, 'after a redirect to "https://registry:8501/next": no answer from the agent within 60 s')
    assert len(out.requests) == 3


PROXY = "http://127.0.0.1:8888"
DEAD_PROXY = "http://127.0.0.1:1"


def proxied_agent():
    return agent(host="127.0.0.4")


@pytest.mark.parametrize("env", [
    {"HTTPS_PROXY": PROXY},
    {"https_proxy": PROXY},
    {"HTTPS_PROXY": "", "https_proxy": PROXY},
])
def test_proxy_from_the_environment(run, env):
    out = run(env={"API_REGISTRY_ADDR": "proxied.test", **env}, proxy=True, listeners=[proxied_agent()])
    assert (out.status, out.messages) == (0, ["Successfully registered"])
    assert "proxied.test:8501" in out.proxy_log()
    assert dict(out.requests[0]["headers"])["Host"] == "proxied.test:8501"


def test_proxy_refusing_the_tunnel_is_a_send_failure(run):
    out = run(env={"API_REGISTRY_ADDR": "proxied.test", "HTTPS_PROXY": PROXY}, proxy="ConnectPort 443\n",
              listeners=[proxied_agent()])
    assert out.status == 1 and len(out.messages) == 2
    assert "CONNECT tunnel failed, response 403" in out.messages[0], out.messages
    assert out.requests == []


def test_upper_case_proxy_variable_wins(run):
    out = run(env={"API_REGISTRY_ADDR": "proxied.test", "HTTPS_PROXY": DEAD_PROXY, "https_proxy": PROXY},
              proxy=True, listeners=[proxied_agent()])
    assert out.status == 1 and "port 1" in out.messages[0]
    assert out.requests == []


@pytest.mark.parametrize("addr, env, listener", [
    ("proxied.test", {"NO_PROXY": "proxied.test"}, "127.0.0.4"),
    ("proxied.test", {"no_proxy": ".test"}, "127.0.0.4"),
    ("localhost", {}, "127.0.0.1"),
    ("127.0.0.2", {}, "127.0.0.2"),
    ("[::1]", {}, "::1"),
])
def test_reached_directly_despite_a_proxy(run, addr, env, listener):
    out = run(env={"API_REGISTRY_ADDR": addr, "HTTPS_PROXY": DEAD_PROXY, **env}, listeners=[agent(host=listener)])
    assert (out.status, out.messages) == (0, ["Successfully registered"])


def test_proxy_password_is_masked(run):
    out = run(env={"API_REGISTRY_ADDR": "proxied.test", "HTTPS_PROXY": "http://ops:pr0xy-secret@127.0.0.1:1"})
    assert out.status == 1 and len(out.messages) == 2
    assert b"pr0xy-secret" not in out.stderr


def test_trust_store_from_ssl_cert_file(run, pki):
    rogue_store = f"{pki}/rogue-store"
    refused = run(listeners=[agent()], store=rogue_store)
    assert refused.status == 1 and "SSL certificate problem" in refused.messages[0]
    trusted = run(listeners=[agent()], store=rogue_store, env={"SSL_CERT_FILE": "/pki/ca.crt"})
    assert (trusted.status, trusted.messages) == (0, ["Successfully registered"])
    # Once set, the variable names the whole store: the system's no longer counts.
    elsewhere = run(listeners=[agent()], env={"SSL_CERT_FILE": "/pki/rogue-ca.crt"})
    assert elsewhere.status == 1


@pytest.mark.parametrize("store, verified", [
    ("store", True),
    ("bundle-only-store", True),
    ("dir-only-store", True),
    ("unhashed-store", True),
    ("rogue-store", False),
])
def test_system_trust_store_directory_then_bundle(run, pki, store, verified):
    out = run(listeners=[agent()], store=f"{pki}/{store}")
    if verified:
        assert (out.status, out.messages) == (0, ["Successfully registered"])
    else:
        send_failure(out, "SSL certificate problem: unable to get local issuer certificate")
