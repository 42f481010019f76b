# SPDX-License-Identifier: Apache-2.0
"""The HTTPS exchange: redirects, TLS verification, proxies and time bounds."""
import pytest

from harness import PATH, URL, Dns, SServer, Tinyproxy, agent, failed_with, put_failed, redirect, registered
DOCUMENT = b'{"Name":"web","Address":"__IP__"}'
FILLED = DOCUMENT.replace(b"__IP__", b"192.0.2.10")


def other(replies=None, mode="tls", port=8443):
    return agent(name="other", host="127.0.0.3", port=port, replies=replies, mode=mode)


@pytest.mark.parametrize("status", [307, 308])
def test_307_308_repeat_the_put_at_the_new_location(run, status):
    out = run(template=DOCUMENT, listeners=[
        agent(replies=[redirect(status, "https://other.test:8443/v1/moved?x=1")]), other()])
    registered(out)
    first, second = out.requests
    assert (second["listener"], second["method"], second["target"]) == ("other", "PUT", "/v1/moved?x=1")
    assert second["body"] == first["body"] == FILLED
    assert dict(second["headers"])["Host"] == "other.test:8443"


@pytest.mark.parametrize("status", [301, 302, 303])
@pytest.mark.parametrize("answer", [200, 404])
def test_301_302_303_go_on_with_a_get_that_registers_nothing(run, status, answer):
    out = run(template=DOCUMENT, listeners=[agent(replies=[redirect(status, "/ui/"), {"status": answer}])])
    put_failed(out, f'the agent answered {status} and the registration went on as a GET to '
                    f'"https://registry:8501/ui/": nothing was registered')
    first, second = out.requests
    assert (second["method"], second["target"], second["body"]) == ("GET", "/ui/", b"")
    assert "Content-Length" not in dict(second["headers"])


def test_failure_after_a_redirect_names_where(run):
    out = run(listeners=[agent(replies=[redirect(307, "https://other.test:8443/v1/x")]),
                         {**other(), "cert": "/pki/rogue.crt", "key": "/pki/rogue.key"}])
    put_failed(out, 'after a redirect to "https://other.test:8443/v1/x": the agent\'s certificate is issued by '
                    '"rogue-ca test CA", which the system\'s trust store does not hold (SSL certificate problem: '
                    'unable to get local issuer certificate)')


def test_ten_redirects_are_followed(run):
    chain = [redirect(308, f"/hop{i}") for i in range(10)] + [{"status": 200}]
    out = run(listeners=[agent(replies=chain)])
    registered(out)
    assert [r["target"] for r in out.requests] == [PATH] + [f"/hop{i}" for i in range(10)]


def test_the_eleventh_redirect_fails(run):
    out = run(listeners=[agent(replies=[redirect(307, "/again")])])
    put_failed(out, "stopped after 10 redirects")
    assert len(out.requests) == 11


def test_redirect_off_https_is_refused(run):
    out = run(listeners=[agent(replies=[redirect(308, "http://other.test:8443/v1/x")]), other(mode="plain")])
    put_failed(out, 'refused to follow a redirect to "http://other.test:8443/v1/x": not an https URL')
    assert [r["listener"] for r in out.requests] == ["agent"]


@pytest.mark.parametrize("name, kwargs, cause", [
    ("refused", {}, "Failed to connect to registry port 8501 after"),
    ("unknown host", {"env": {"API_REGISTRY_ADDR": "nowhere.test"}, "dns": Dns()},
     "Could not resolve host: nowhere.test"),
    ("plain HTTP", {"listeners": [agent(mode="plain")]}, "wrong version number"),
    ("wrong name", {"s_server": SServer("wrong")},
     "SSL: no alternative certificate subject name matches target host name 'registry'"),
    ("untrusted", {"s_server": SServer("rogue")},
     "SSL certificate problem: unable to get local issuer certificate"),
    ("TLS 1.1 only", {"s_server": SServer(options=["-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"])}, "error:"),
    ("closed", {"listeners": [agent(replies=[{"close": True}])]}, "Empty reply from server"),
])
def test_exchange_failures(run, name, kwargs, cause):
    url = URL.replace("registry", kwargs.get("env", {}).get("API_REGISTRY_ADDR", "registry"))
    failed_with(run(**kwargs), f'Put "{url}": ', cause)


@pytest.mark.waits_out_a_bound
def test_tls_handshake_is_bounded_at_10_s(run):
    out = run(listeners=[agent(mode="silent")])
    put_failed(out, "TLS handshake timed out after 10s")
    assert 9 < out.elapsed < 20


@pytest.mark.waits_out_a_bound
def test_connecting_is_bounded_at_30_s(run):
    out = run(env={"API_REGISTRY_ADDR": "127.0.0.9"}, stall_connect=("127.0.0.9", 8501))
    failed_with(out)
    assert "Connection timed out after 30" in out.messages[0] or "Timeout was reached" in out.messages[0]
    assert 29 < out.elapsed < 40


@pytest.mark.waits_out_a_bound
def test_whole_exchange_is_bounded_at_60_s(run):
    out = run(listeners=[agent(replies=[{"stall": True}])])
    put_failed(out, "no answer from the agent within 60s")
    assert 59 < out.elapsed < 70


@pytest.mark.waits_out_a_bound
def test_bound_covers_the_whole_redirect_chain(run):
    slow = {**redirect(307, "/next"), "delay": 25}
    out = run(listeners=[agent(replies=[slow, slow, slow])])
    put_failed(out, 'after a redirect to "https://registry:8501/next": no answer from the agent within 60s')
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
    out = run(env={"API_REGISTRY_ADDR": "proxied.test", **env}, proxy=Tinyproxy(), listeners=[proxied_agent()])
    registered(out)
    assert "proxied.test:8501" in out.proxy_log()
    assert dict(out.requests[0]["headers"])["Host"] == "proxied.test:8501"


def test_proxy_refusing_the_tunnel_is_a_send_failure(run):
    out = run(env={"API_REGISTRY_ADDR": "proxied.test", "HTTPS_PROXY": PROXY}, proxy=Tinyproxy("ConnectPort 443\n"),
              listeners=[proxied_agent()])
    failed_with(out, part="CONNECT tunnel failed, response 403")
    assert out.requests == []


def test_upper_case_proxy_variable_wins(run):
    out = run(env={"API_REGISTRY_ADDR": "proxied.test", "HTTPS_PROXY": DEAD_PROXY, "https_proxy": PROXY},
              proxy=Tinyproxy(), listeners=[proxied_agent()])
    failed_with(out, part="port 1")
    assert out.requests == []


@pytest.mark.parametrize("addr, env, listener", [
    ("proxied.test", {"NO_PROXY": "proxied.test"}, "127.0.0.4"),
    ("proxied.test", {"no_proxy": ".test"}, "127.0.0.4"),
    ("localhost", {}, "127.0.0.1"),
    ("127.0.0.2", {}, "127.0.0.2"),
    ("[::1]", {}, "::1"),
])
def test_reached_directly_despite_a_proxy(run, addr, env, listener):
    registered(run(env={"API_REGISTRY_ADDR": addr, "HTTPS_PROXY": DEAD_PROXY, **env}, listeners=[agent(host=listener)]))


def test_proxy_password_is_masked(run):
    out = run(env={"API_REGISTRY_ADDR": "proxied.test", "HTTPS_PROXY": "http://ops:pr0xy-secret@127.0.0.1:1"})
    failed_with(out)
    assert b"pr0xy-secret" not in out.stderr


def test_trust_store_from_ssl_cert_file(run, pki):
    rogue_store = f"{pki}/rogue-store"
    failed_with(run(listeners=[agent()], store=rogue_store), part="SSL certificate problem")
    registered(run(listeners=[agent()], store=rogue_store, env={"SSL_CERT_FILE": "/pki/ca.crt"}))
    # Once set, the variable names the whole store: the system's no longer counts.
    failed_with(run(listeners=[agent()], env={"SSL_CERT_FILE": "/pki/rogue-ca.crt"}), part="SSL certificate problem")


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
        registered(out)
    else:
        put_failed(out, "the agent's certificate is issued by \"ca test CA\", which the system's trust store does not "
                        "hold (SSL certificate problem: unable to get local issuer certificate)")
