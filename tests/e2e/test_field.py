# SPDX-License-Identifier: Apache-2.0
"""Deployments as they are: an agent that is not ready yet (API_REGISTRY_WAIT),
an agent reached by address whose certificate names it otherwise
(API_REGISTRY_TLS_SERVER_NAME), and a token in a mounted secret file
(API_REGISTRY_TOKEN_FILE)."""
import re

import pytest

from harness import (PATH, URL, Dns, Nginx, SServer, Tinyproxy, agent, failed_with, put_failed, refused_at_start,
                     registered)
DOCUMENT = b'{"Name":"web","Address":"__IP__"}'
TOKEN = "6f2b9c1e-token-d4a8"
RETRY = re.compile(r"^(Put \".*\": .*); trying again in (\d+ms|\d+(\.\d)?s)$")


def retries(out):
    """The causes of the attempts that were tried again, and the last lines."""
    matches = [RETRY.match(m) for m in out.messages]
    tried = [m.group(1) for m in matches if m]
    return tried, [m for m, match in zip(out.messages, matches) if not match]


def test_waits_for_an_agent_that_comes_up_late(run):
    out = run(template=DOCUMENT, env={"API_REGISTRY_WAIT": "30s"},
              listeners=[{**agent(), "start_after": 3}])
    tried, rest = retries(out)
    assert (out.status, rest) == (0, ["Successfully registered"])
    assert tried and all(t.startswith(f'Put "{URL}": Failed to connect to registry port 8501') for t in tried)
    assert 2.5 < out.elapsed < 10


def test_busy_answers_are_tried_again_with_the_same_request(run):
    replies = [{"status": 503, "body": "No cluster leader"},
               {"status": 429, "headers": [["Retry-After", "1"]]}, {"status": 200}]
    out = run(template=DOCUMENT, env={"API_REGISTRY_WAIT": "1m", "API_REGISTRY_TOKEN": TOKEN},
              listeners=[agent(replies=replies)])
    assert out.status == 0
    assert out.messages[0].startswith(f'Put "{URL}": agent answered with status 503: No cluster leader; trying again in ')
    assert re.fullmatch(rf'Put "{re.escape(URL)}": agent answered with status 429; trying again in 1(\.[12])?s',
                        out.messages[1]), out.messages
    assert out.messages[2:] == ["Successfully registered"]
    assert len(out.requests) == 3
    assert {(r["method"], r["target"], r["body"], dict(r["headers"])["X-Consul-Token"]) for r in out.requests} == {
        ("PUT", PATH, b'{"Name":"web","Address":"192.0.2.10"}', TOKEN)}
    assert TOKEN.encode() not in out.stderr


REQUIRE_CLIENT_CERT = ["-Verify", "1", "-verify_return_error", "-CAfile", "/pki/ca.crt", "-tls1_3"]
CLIENT = {"API_REGISTRY_CLIENT_CERT": "/pki/client.crt", "API_REGISTRY_CLIENT_KEY": "/pki/client.key"}
ROGUE_CLIENT = {"API_REGISTRY_CLIENT_CERT": "/pki/rogue-client.crt", "API_REGISTRY_CLIENT_KEY": "/pki/rogue-client.key"}


@pytest.mark.parametrize("kwargs, url, cause", [
    ({"listeners": [agent(replies=[{"status": 400, "body": "bad"}])]}, URL, "agent answered with status 400: bad"),
    ({"listeners": [agent(cert="rogue")]}, URL, "SSL certificate problem: unable to get local issuer certificate"),
    # TLS 1.3 refuses a client certificate after the handshake, with an alert.
    ({"s_server": SServer(options=REQUIRE_CLIENT_CERT)}, URL, "certificate required"),
    ({"s_server": SServer(options=REQUIRE_CLIENT_CERT), "env": ROGUE_CLIENT}, URL, "alert unknown ca"),
    ({"env": {"API_REGISTRY_ADDR": "proxied.test", "HTTPS_PROXY": "http://127.0.0.1:8888"},
      "proxy": Tinyproxy("ConnectPort 443\n"), "listeners": [agent(host="127.0.0.4")]},
     URL.replace("registry", "proxied.test"), "CONNECT tunnel failed, response 403"),
    ({"listeners": [agent(replies=[{"status": 200, "headers": [["X-Big", "a" * (1 << 20)]]}])]}, URL,
     "header line longer than libcurl accepts"),
    ({"env": {"API_REGISTRY_PORT": "0"}}, URL.replace("8501", "0"), "port 0"),
])
def test_what_cannot_mend_itself_is_tried_once(run, kwargs, url, cause):
    kwargs = {**kwargs, "env": {"API_REGISTRY_WAIT": "30s", **kwargs.get("env", {})}}
    out = run(**kwargs)
    failed_with(out, f'Put "{url}": ', cause)
    assert len(out.requests) <= 1 and out.elapsed < 5, out.messages


def test_gives_up_when_the_wait_has_passed(run):
    out = run(env={"API_REGISTRY_WAIT": "3s"})
    tried, rest = retries(out)
    assert out.status == 1 and len(tried) >= 2
    assert rest[0] == rest[1] and len(rest) == 2 and "Failed to connect to registry port 8501" in rest[0]
    assert 3 <= out.elapsed < 5


@pytest.mark.parametrize("value", ["30", "-5s", "1d", "ten seconds", " 30s", "1.5.2s"])
def test_bad_durations_are_fatal_before_anything_happens(run, value):
    out = run(env={"API_REGISTRY_WAIT": value}, hostname="web-dns", dns=Dns(), listeners=[agent()])
    refused_at_start(out, f'API_REGISTRY_WAIT is not a duration: "{value}"; give a number with a unit, '
                          'such as 30s, 2m or 1m30s (ms, s, m, h)')
    assert out.records == []


@pytest.mark.parametrize("env, proxy", [
    ({"API_REGISTRY_ADDR": "127.0.0.2"}, False),
    ({"API_REGISTRY_ADDR": "registry", "HTTPS_PROXY": "http://127.0.0.1:8888"}, True),
])
def test_agent_verified_under_its_certificates_name(run, pki, env, proxy):
    # nginx's certificate is replaced by one that names only client.dc1.example.
    named = {"nginx": Nginx(), "proxy": Tinyproxy() if proxy else None, "binds": [(f"{pki}/named.crt", "/pki/agent.crt"),
                                                          (f"{pki}/named.key", "/pki/agent.key")]}
    failed_with(run(env=env, **named), part="SSL: no alternative certificate subject name matches target host name")
    out = run(env={**env, "API_REGISTRY_TLS_SERVER_NAME": "client.dc1.example"}, **named)
    registered(out)
    [seen] = out.nginx_requests()
    assert (seen["host"], seen["sni"], seen["status"]) == (f'{env["API_REGISTRY_ADDR"]}:8501', "client.dc1.example",
                                                           "201")
    if proxy:
        assert "registry:8501" in out.proxy_log() and "client.dc1.example" not in out.proxy_log()


def test_no_proxy_is_matched_against_the_agents_address(run):
    out = run(env={"API_REGISTRY_ADDR": "proxied.test", "HTTPS_PROXY": "http://127.0.0.1:1",
                   "NO_PROXY": "127.0.0.9,proxied.test", "API_REGISTRY_TLS_SERVER_NAME": "client.dc1.example"},
              listeners=[agent(host="127.0.0.4", cert="named")])
    registered(out)
    assert out.requests[0]["sni"] == "client.dc1.example"


def test_server_name_applies_to_the_agent_only(run):
    out = run(env={"API_REGISTRY_TLS_SERVER_NAME": "client.dc1.example"},
              listeners=[agent(cert="named", replies=[{"status": 307, "headers": [
                  ["Location", "https://other.test:8443/v1/x"]]}]),
                  agent(name="other", host="127.0.0.3", port=8443)])
    registered(out)
    assert [(r["listener"], r["sni"]) for r in out.requests] == [("agent", "client.dc1.example"),
                                                                 ("other", "other.test")]


@pytest.mark.parametrize("content", [TOKEN, f"  {TOKEN}\n", f"\n{TOKEN}\r\n\n", f"\ufeff{TOKEN}\n"])
def test_token_from_a_secret_file(run, tmp_path, content):
    (tmp_path / "token").write_text(content)
    out = run(env={"API_REGISTRY_TOKEN_FILE": "/run/secrets/registry-token"},
              binds=[(str(tmp_path / "token"), "/run/secrets/registry-token")],
              listeners=[agent(replies=[{"status": 403, "body": f"token {TOKEN} lacks service:write"}])])
    put_failed(out, "agent answered with status 403: token *** lacks service:write")
    assert dict(out.requests[0]["headers"])["X-Consul-Token"] == TOKEN


@pytest.mark.parametrize("env, content, message", [
    ({"API_REGISTRY_TOKEN": TOKEN}, TOKEN,
     "API_REGISTRY_TOKEN and API_REGISTRY_TOKEN_FILE are both set; set one of them"),
    ({}, None, "API_REGISTRY_TOKEN_FILE: open /run/secrets/registry-token: no such file or directory"),
    ({}, " \n\t\n", "API_REGISTRY_TOKEN_FILE: /run/secrets/registry-token holds no token"),
    ({}, f"{TOKEN}\nsecond line",
     "API_REGISTRY_TOKEN_FILE: the token in /run/secrets/registry-token holds a line break or another control "
     "character"),
    ({}, f"{TOKEN}\u0085",
     "API_REGISTRY_TOKEN_FILE: the token in /run/secrets/registry-token holds a line break or another control "
     "character"),
])
def test_token_file_faults_are_fatal_before_anything_happens(run, tmp_path, env, content, message):
    binds = []
    if content is not None:
        (tmp_path / "token").write_text(content)
        binds = [(str(tmp_path / "token"), "/run/secrets/registry-token")]
    out = run(env={"API_REGISTRY_TOKEN_FILE": "/run/secrets/registry-token", **env}, binds=binds,
              hostname="web-dns", dns=Dns(), listeners=[agent()])
    refused_at_start(out, message)
    assert out.records == []
    assert TOKEN.encode() not in out.stderr


def test_retry_after_zero_does_not_storm(run):
    # Every pause is at least the first one, about half a second.
    out = run(env={"API_REGISTRY_WAIT": "3s"}, listeners=[agent(replies=[{"status": 503, "headers": [["Retry-After", "0"]]}])])
    assert out.status == 1 and 3 <= len(out.requests) <= 9, len(out.requests)


@pytest.mark.parametrize("name", ["client%2edc1.example", "*.dc1.example", "client!$&'()*+,;=.example"])
def test_a_server_name_that_is_no_host_name_is_refused(run, name):
    # With "%" the name once stopped matching the connection's redirection,
    # and the PUT and its token went wherever the name resolved.
    out = run(env={"API_REGISTRY_TLS_SERVER_NAME": name, "API_REGISTRY_TOKEN": TOKEN},
              listeners=[agent(), agent(name="other", host="127.0.0.3")])
    refused_at_start(out, "API_REGISTRY_TLS_SERVER_NAME is not a host name: give the name alone, as the agent's "
                          "certificate carries it (client.dc1.example), without scheme, port or blanks")
    assert out.requests == []


@pytest.mark.parametrize("addr, no_proxy, proxied", [
    ("agent.test", "agent.test.", False),
    ("agent.test.", "agent.test", False),
    ("agent.test", "*,x", True),
    ("agent.test", "*", False),
    ("agent.test", "other.test agent.test", False),
    ("127.0.0.2", "127.0.0.0/8", False),
    ("agent.test", "other.test", True),
    ("agent.test", "other.test\tagent.test", False),
    # IPv6: libcurl 7.88 matches a bracketed host as a name, so a range does not take it.
    ("[fd00::2]", "fd00::2", False),
    ("[fd00::2]", "[fd00::2]", True),
    ("[fd00::2]", "fd00::/8", True),
])
def test_no_proxy_routes_alike_with_and_without_a_server_name(run, addr, no_proxy, proxied):
    # Under a server name the tool matches NO_PROXY itself; otherwise libcurl does.
    host = "fd00::2" if addr.startswith("[") else "127.0.0.2"
    for name in ({}, {"API_REGISTRY_TLS_SERVER_NAME": "client.dc1.example"}):
        out = run(env={"API_REGISTRY_ADDR": addr, "HTTPS_PROXY": "http://127.0.0.1:1", "NO_PROXY": no_proxy, **name},
                  listeners=[agent(cert="named", host=host)],
                  loopback_addresses=["fd00::2/128"] if host == "fd00::2" else [])
        assert ("127.0.0.1 port 1 " in out.messages[-1]) == proxied, (name, out.messages)


def test_upper_case_no_proxy_wins_over_lower_case(run):
    # Both set: NO_PROXY is the list, as libcurl and the agent's own client read them.
    for name in ({}, {"API_REGISTRY_TLS_SERVER_NAME": "client.dc1.example"}):
        out = run(env={"API_REGISTRY_ADDR": "agent.test", "HTTPS_PROXY": "http://127.0.0.1:1",
                       "NO_PROXY": "agent.test", "no_proxy": "other.test", **name},
                  listeners=[agent(cert="named")])
        assert "127.0.0.1 port 1 " not in out.messages[-1], (name, out.messages)
