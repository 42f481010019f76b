# SPDX-License-Identifier: Apache-2.0
"""The run as a whole: settings, endpoint, template, address, document, outcome."""
import pytest

from harness import PATH, URL, Dns, Nginx, Template, agent, failed, refused_at_start, registered

TEMPLATE = b'{"ID":"web-1","Name":"web","Address":"__IP__","Check":{"HTTP":"http://__IP__:8080/health"}}\n'


@pytest.mark.parametrize("template, nginx, tls", [
    (TEMPLATE, "", "TLSv1.3"),
    (b"", "", "TLSv1.3"),
    (TEMPLATE, "ssl_protocols TLSv1.2;", "TLSv1.2"),
])
def test_registers_with_nginx_over_http2(run, template, nginx, tls):
    out = run(template=template, nginx=Nginx(nginx))
    registered(out)
    assert out.stdout == b""
    [seen] = out.nginx_requests()
    assert (seen["method"], seen["uri"], seen["protocol"], seen["host"]) == ("PUT", PATH, "HTTP/2.0", "registry:8501")
    assert seen["tls"] == tls
    assert seen["user_agent"].startswith("register-service/") and " libcurl/" in seen["user_agent"]
    document = template.replace(b"__IP__", b"192.0.2.10")
    assert (seen["content_length"], seen["content_type"]) == (str(len(document)), "")
    assert out.nginx_document() == document


def test_request_on_the_wire_is_exactly_the_document(run):
    template = b"\x00__IP__\r\n\xff\xfe__IP__IP__ __ip__\n"
    out = run(template=template, listeners=[agent()], args=["ignored", "arguments"])
    registered(out)
    [seen] = out.requests
    assert (seen["method"], seen["target"], seen["version"]) == ("PUT", PATH, "HTTP/1.1")
    assert (seen["alpn"], seen["sni"]) == ("http/1.1", "registry")
    assert seen["body"] == b"\x00192.0.2.10\r\n\xff\xfe192.0.2.10IP__ __ip__\n"
    names = [name for name, _ in seen["headers"]]
    assert names == ["Host", "User-Agent", "Accept", "Content-Length"]
    headers = dict(seen["headers"])
    assert (headers["Host"], headers["Content-Length"]) == ("registry:8501", str(len(seen["body"])))


def test_empty_template_declares_length_zero(run):
    out = run(template=b"", listeners=[agent()])
    assert out.status == 0
    [seen] = out.requests
    assert dict(seen["headers"])["Content-Length"] == "0" and seen["body"] == b""


@pytest.mark.parametrize("env, listener, host", [
    ({}, ("127.0.0.2", 8501), "registry:8501"),
    ({"API_REGISTRY_ADDR": "", "API_REGISTRY_PORT": ""}, ("127.0.0.2", 8501), "registry:8501"),
    ({"API_REGISTRY_ADDR": "agent.test", "API_REGISTRY_PORT": "9443"}, ("127.0.0.2", 9443), "agent.test:9443"),
    ({"API_REGISTRY_ADDR": "127.0.0.3"}, ("127.0.0.3", 8501), "127.0.0.3:8501"),
    ({"API_REGISTRY_ADDR": "[::1]"}, ("::1", 8501), "[::1]:8501"),
    # The scheme's own port is still written out.
    ({"API_REGISTRY_PORT": "443"}, ("127.0.0.2", 443), "registry:443"),
])
def test_endpoint_from_settings(run, env, listener, host):
    out = run(env=env, listeners=[agent(host=listener[0], port=listener[1])])
    registered(out)
    [seen] = out.requests
    assert dict(seen["headers"])["Host"] == host and seen["target"] == PATH


@pytest.mark.parametrize("port, reason", [
    ("abc", "Port number was not a decimal number between 0 and 65535"),
    ("8501 ", "Port number was not a decimal number between 0 and 65535"),
])
def test_endpoint_that_does_not_parse(run, port, reason):
    # The host name is looked up through DNS here, so the query shows that
    # the address was found before the endpoint was parsed.
    out = run(env={"API_REGISTRY_PORT": port}, hostname="web-dns", listeners=[agent()], dns=Dns())
    refused_at_start(out, f'parse "https://registry:{port}{PATH}": {reason}')
    assert [q["name"] for q in out.dns_queries][:1] == ["web-dns"]
    assert out.requests == []


@pytest.mark.parametrize("template, message", [
    (Template.NO_FILE, "open /.app.config: no such file or directory"),
    (Template.DIRECTORY, "read /.app.config: is a directory"),
    (Template.UNREADABLE, "open /.app.config: permission denied"),
])
def test_unreadable_template_ends_before_any_lookup(run, template, message):
    out = run(template=template, hostname="web-dns", listeners=[agent()], dns=Dns(), drop_caps=True)
    refused_at_start(out, message)
    assert out.stdout == b""
    assert out.records == []  # no name lookup, no connection


HOSTS = "127.0.0.1 localhost\n127.0.0.2 registry\n"


@pytest.mark.parametrize("hostname, hosts, dns, address", [
    ("web-1", HOSTS + "192.0.2.10 web-1\n", None, "192.0.2.10"),
    ("web-1", HOSTS + "192.0.2.20 web-1\n192.0.2.21 web-1\n", None, "192.0.2.20"),
    ("web-6", HOSTS + "2001:db8:0:0::7 web-6\n", None, "2001:db8::7"),
    ("web-m", HOSTS + "::ffff:192.0.2.9 web-m\n", None, "192.0.2.9"),
    ("web-lo", HOSTS + "127.0.1.1 web-lo\n", None, "127.0.1.1"),
    ("web-dns", HOSTS, Dns({"web-dns": ["192.0.2.30"]}), "192.0.2.30"),
    ("unknown", HOSTS, Dns(), "unknown"),       # NXDOMAIN: the host name itself
    ("no-dns", HOSTS, None, "no-dns"),          # no DNS server answers
    ("192.0.2.55", HOSTS, None, "192.0.2.55"),  # an address literal as host name
    ("", HOSTS, Dns(), ""),                     # no host name: markers vanish
])
def test_host_address_fills_the_markers(run, hostname, hosts, dns, address):
    out = run(template=b"[__IP__]", hostname=hostname, hosts=hosts, dns=dns, listeners=[agent()])
    assert out.status == 0, out.stderr
    [seen] = out.requests
    assert seen["body"] == b"[" + address.encode() + b"]"


@pytest.mark.parametrize("status", [200, 201, 204])
def test_any_2xx_answer_is_success(run, status):
    registered(run(listeners=[agent(replies=[{"status": status}])]))


@pytest.mark.parametrize("reply, cause", [
    ({"status": 400, "body": "Invalid check:\n TTL must be > 0\n"},
     "agent answered with status 400: Invalid check: TTL must be > 0"),
    ({"status": 403, "body": "Permission denied: token lacks service:write"},
     "agent answered with status 403: Permission denied: token lacks service:write"),
    ({"status": 404, "body": ""}, "agent answered with status 404"),
    ({"status": 500, "body": "x" * 5000}, "agent answered with status 500: " + "x" * 200 + "..."),
    ({"status": 304}, "agent answered with status 304"),
    ({"status": 300, "body": "several choices"}, "agent answered with status 300: several choices"),
    ({"status": 301, "body": "no Location"}, "agent answered with status 301: no Location"),
    # The explanation is best effort: a stalled body does not hold the run up.
    ({"status": 503, "body": "agent is starting", "stall_body": True},
     "agent answered with status 503: agent is"),
])
def test_refusal_is_a_send_failure(run, reply, cause):
    failed(run(listeners=[agent(replies=[reply])]), f'Put "{URL}": {cause}')


def test_exchange_ends_at_the_head_of_a_success(run):
    out = run(listeners=[agent(replies=[{"status": 200, "body": "x" * 100000, "stall_body": True}])])
    registered(out)
    assert out.elapsed < 30  # nowhere near the 60 s bound on the exchange


def test_password_in_the_endpoint_is_masked(run):
    out = run(env={"API_REGISTRY_ADDR": "ops:s3cret@registry"}, listeners=[agent(replies=[{"status": 403}])])
    failed(out, f'Put "https://ops:***@registry:8501{PATH}": agent answered with status 403')
    assert b"s3cret" not in out.stderr
    [seen] = out.requests
    assert dict(seen["headers"])["Authorization"].startswith("Basic ")
