# SPDX-License-Identifier: Apache-2.0
"""Failure causes that say what to do, each built from what the handshake and
the exchange saw, against the peer that shows it."""
import os

import pytest

from harness import HOSTS, URL, Dns, SServer, Tinyproxy, agent, failed_with

PROXY = "http://127.0.0.1:8888"
DEAD_PROXY = "http://127.0.0.1:1"
PROXIED = URL.replace("registry", "proxied.test")


@pytest.mark.parametrize("kwargs, url, parts", [
    # The agent's HTTP port given as its HTTPS one.
    ({"listeners": [agent(mode="plain")]}, URL, ["plain HTTP", "API_REGISTRY_PORT", "wrong version number"]),
    # A certificate for other names: they are listed, and the setting that verifies one.
    ({"s_server": SServer("wrong")}, URL,
     ["the agent's certificate carries DNS:wrong.test, not the name connected to", "API_REGISTRY_TLS_SERVER_NAME"]),
    # An issuer that the store does not hold: named, with the store.
    ({"listeners": [agent(cert="rogue")]}, URL,
     ['issued by "rogue-ca test CA", which the system\'s trust store does not hold']),
    ({"listeners": [agent(cert="rogue")], "env": {"SSL_CERT_FILE": "/pki/ca.crt"}}, URL,
     ['issued by "rogue-ca test CA", which SSL_CERT_FILE /pki/ca.crt does not hold']),
    # A client certificate that the agent requires, in TLS 1.3 and in TLS 1.2.
    ({"s_server": SServer(options=["-Verify", "1", "-verify_return_error", "-CAfile", "/pki/ca.crt", "-tls1_3"])}, URL,
     ["the agent requires a client certificate and none was offered", "API_REGISTRY_CLIENT_CERT"]),
    ({"s_server": SServer(options=["-Verify", "1", "-verify_return_error", "-CAfile", "/pki/ca.crt", "-tls1_2"])}, URL,
     ["the agent requires a client certificate and none was offered", "API_REGISTRY_CLIENT_KEY"]),
    # Trust files that cannot be read: the variable, the path and the reason.
    ({"listeners": [agent()], "env": {"SSL_CERT_FILE": "/pki/missing.crt"}}, URL,
     ["SSL_CERT_FILE: open /pki/missing.crt: no such file or directory"]),
    ({"listeners": [agent()], "env": {"SSL_CERT_DIR": "/pki/store:/pki/gone"}}, URL,
     ["SSL_CERT_DIR: open /pki/gone: no such file or directory"]),
    # The proxy, by the variable that named it.
    ({"listeners": [agent(host="127.0.0.4")], "env": {"API_REGISTRY_ADDR": "proxied.test", "https_proxy": DEAD_PROXY}},
     PROXIED, ["the proxy that https_proxy names cannot be reached", "port 1"]),
    ({"listeners": [agent(host="127.0.0.4")], "proxy": Tinyproxy("ConnectPort 443\n"),
      "env": {"API_REGISTRY_ADDR": "proxied.test", "HTTPS_PROXY": PROXY}},
     PROXIED, ["the proxy that HTTPS_PROXY names refused the tunnel: the agent is reached through it, and NO_PROXY "
               "with the agent's host reaches it directly", "response 403"]),
    # The default host, when API_REGISTRY_ADDR is unset and it does not resolve.
    ({"hosts": HOSTS.replace(" registry ", " "), "dns": Dns()}, URL,
     ["the default host does not resolve: API_REGISTRY_ADDR is unset", "Could not resolve host: registry"]),
    # ...and the agent's own client's variable set instead: which ones this tool reads.
    ({"hosts": HOSTS.replace(" registry ", " "), "dns": Dns(), "env": {"CONSUL_HTTP_ADDR": "127.0.0.2:8501"}}, URL,
     ["API_REGISTRY_ADDR is unset, and CONSUL_HTTP_ADDR is set, which this tool does not read",
      "API_REGISTRY_ADDR and its port in API_REGISTRY_PORT"]),
    # The agent's own client's other variables, where they would explain the failure.
    ({"listeners": [agent(replies=[{"status": 403, "body": "Permission denied"}])],
      "env": {"CONSUL_HTTP_TOKEN": "6f2b9c1e-5d4a-4c3b-9a8f-7e6d5c4b3a21"}}, URL,
     ["status 403: Permission denied; no token was sent: CONSUL_HTTP_TOKEN and CONSUL_HTTP_TOKEN_FILE are the agent's "
      "own client's, which this tool does not read; set API_REGISTRY_TOKEN or API_REGISTRY_TOKEN_FILE"]),
    ({"listeners": [agent(cert="rogue")], "env": {"CONSUL_CACERT": "/pki/rogue-ca.crt"}}, URL,
     ["does not hold; CONSUL_CACERT and CONSUL_CAPATH are the agent's own client's, which this tool does not read: "
      "give the CA in SSL_CERT_FILE or SSL_CERT_DIR"]),
    ({"s_server": SServer(options=["-Verify", "1", "-verify_return_error", "-CAfile", "/pki/ca.crt", "-tls1_3"]),
      "env": {"CONSUL_CLIENT_CERT": "/pki/client.crt", "CONSUL_CLIENT_KEY": "/pki/client.key"}}, URL,
     ["API_REGISTRY_CLIENT_KEY (CONSUL_CLIENT_CERT and CONSUL_CLIENT_KEY are the agent's own client's, which this "
      "tool does not read)"]),
    # No system trust store at all.
    ({"listeners": [agent()], "store": "EMPTY"}, URL,
     ["the system's trust store at /etc/ssl/certs is missing or empty: install the ca-certificates package, or set "
      "SSL_CERT_FILE"]),
    # A client certificate whose issuer the agent does not trust.
    ({"s_server": SServer(options=["-Verify", "1", "-verify_return_error", "-CAfile", "/pki/ca.crt", "-tls1_3"]),
      "env": {"API_REGISTRY_CLIENT_CERT": "/pki/rogue-client.crt", "API_REGISTRY_CLIENT_KEY": "/pki/rogue-client.key"}},
     URL, ["the agent refused the client certificate of API_REGISTRY_CLIENT_CERT: its issuer is not one that the agent "
           "trusts"]),
    # An interim answer that nothing follows.
    ({"listeners": [agent(replies=[{"status": 101, "headers": [["Upgrade", "h2c"]], "head_only": True}])]}, URL,
     ["the agent answered with status 101, an interim answer that ends the exchange"]),
    ({"listeners": [agent(replies=[{"status": 199, "head_only": True}])]}, URL,
     ["the agent answered with status 199, an interim answer that ends the exchange"]),
    # A proxy that accepts the tunnel, then answers for itself in plain HTTP.
    ({"listeners": [agent("proxy", host="127.0.0.1", port=8888, mode="plain", replies=[{"status": 200}])],
      "env": {"API_REGISTRY_ADDR": "proxied.test", "HTTPS_PROXY": PROXY}},
     PROXIED, ["the proxy that HTTPS_PROXY names accepted the tunnel, but what answers through it speaks plain HTTP"]),
])
def test_cause_says_what_to_do(run, tmp_path, kwargs, url, parts):
    if kwargs.get("store") == "EMPTY":
        kwargs = {**kwargs, "store": str(tmp_path / "no-store")}
        os.makedirs(kwargs["store"])
    out = run(**kwargs)
    failed_with(out, f'Put "{url}": ')
    assert all(part in out.messages[0] for part in parts), out.messages[0]


@pytest.mark.parametrize("addr, hint", [
    ("https://registry", 'API_REGISTRY_ADDR holds a scheme ("https://"): give the host alone'),
    ("registry:8501", "API_REGISTRY_ADDR holds a port: give the host alone, and the port in API_REGISTRY_PORT"),
    ("fd00::1", "API_REGISTRY_ADDR holds an IPv6 address without brackets: write it as [fd00::1]"),
])
def test_an_address_setting_in_the_wrong_form_is_named(run, addr, hint):
    out = run(env={"API_REGISTRY_ADDR": addr}, listeners=[agent()])
    assert out.status == 1 and len(out.messages) == 1 and out.requests == []
    assert out.messages[0].startswith(f'parse "https://{addr}:8501/') and out.messages[0].endswith(hint), out.messages


DECODE = "Request decode failed: "


@pytest.mark.parametrize("template, body, hint", [
    (b'\xef\xbb\xbf{"Name": "web"}', DECODE + "invalid character '\u00ef' looking for beginning of value",
     "(the document starts with a UTF-8 byte order mark, which the agent cannot decode: save the template without it)"),
    (b'{"service": {"Name": "web", "Port": 8080}}', DECODE + 'json: unknown field "service"',
     "(the document is in the agent's configuration file form"),
    (b'{"Service": {"Name": "web"}}', "Missing service name", "(the document is in the agent's configuration file form"),
])
def test_a_document_in_the_wrong_form_is_named(run, template, body, hint):
    out = run(template=template, listeners=[agent(replies=[{"status": 400, "body": body}])])
    failed_with(out, f'Put "{URL}": agent answered with status 400: ', hint)
    assert out.requests[0]["body"] == template  # sent as it is


def test_a_template_in_the_configuration_language_is_named(run):
    hcl = b'service {\n  name = "web"\n  port = 8080\n}\n'
    body = DECODE + "invalid character 's' looking for beginning of value"
    out = run(template=hcl, listeners=[agent(replies=[{"status": 400, "body": body}])])
    failed_with(out, f'Put "{URL}": agent answered with status 400: ',
                "the agent's configuration-file language, and the API takes JSON")
    out = run(template=hcl, listeners=[agent()], symlinks=[("register-service", "/sut/deregister-service")],
              command="/sut/deregister-service")
    assert out.status == 1 and len(out.messages) == 1 and out.requests == []
    assert "the API takes JSON" in out.messages[0], out.messages


@pytest.mark.waits_out_a_bound
def test_a_tls_proxy_setting_for_a_plain_proxy_is_named(run):
    # libcurl starts a TLS handshake with the proxy, which waits for a request
    # line: the handshake's bound ends it, and the cause names the proxy.
    out = run(env={"API_REGISTRY_ADDR": "proxied.test", "HTTPS_PROXY": "https://127.0.0.1:8888"},
              proxy=Tinyproxy(), listeners=[agent(host="127.0.0.4")])
    failed_with(out, f'Put "{PROXIED}": the proxy that HTTPS_PROXY names ', "http://")
    assert out.requests == []


def test_a_port_with_an_at_shows_what_was_set(run):
    out = run(env={"API_REGISTRY_PORT": "8501@x"}, listeners=[agent()])
    assert out.status == 1 and out.requests == [] and len(out.messages) == 1
    assert out.messages[0].startswith('parse "https://registry:8501@x/v1/agent/service/register'), out.messages


def test_what_may_come_up_later_is_tried_again(run):
    # A proxy that is not up yet, like an agent, may be there on the next attempt.
    out = run(env={"API_REGISTRY_ADDR": "proxied.test", "HTTPS_PROXY": DEAD_PROXY, "API_REGISTRY_WAIT": "2s"},
              listeners=[agent(host="127.0.0.4")])
    assert out.status == 1 and any("; trying again in" in m for m in out.messages)



LIMIT = ("the agent's per-client connection limit (limits.http_max_conns_per_client, 200 by default, counted per "
         "source address): raise it, give the services their own addresses, or set API_REGISTRY_WATCH=poll")


@pytest.mark.parametrize("refuse, cause", [
    # Past its per-address limit the agent cuts the TLS handshake of each new connection
    # (libcurl's words follow: the TLS library's, or a reset's when the close lands first)...
    ("close", f"the agent closed the connection during the TLS handshake, as it does past {LIMIT} ("),
    # ...or answers 429 with its own words (newer agents, where they can).
    ("429", "agent answered with status 429: Your IP is issuing too many concurrent connections, please rate limit "
            f"your calls: {LIMIT}"),
])
def test_the_agents_connection_limit_is_named_and_waited_out(run, refuse, cause):
    limit = {"connections": 0, "refuse": refuse}
    out = run(listeners=[agent(limit=limit)])
    failed_with(out, f'Put "{URL}": {cause}')
    # Other clients may let theirs go: under API_REGISTRY_WAIT it is tried again.
    out = run(listeners=[agent(limit=limit)], env={"API_REGISTRY_WAIT": "1s"})
    assert out.status == 1 and out.messages[0].startswith(f'Put "{URL}": {cause}'), out.messages
    assert "; trying again in " in out.messages[0], out.messages
