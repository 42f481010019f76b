# SPDX-License-Identifier: Apache-2.0
"""deregister-service: the same executable under another name, which removes
the registration that the template describes."""
import json
import re
import urllib.parse

import pytest

from harness import Dns, Nginx, Template, agent, failed, redirect, refused_at_start, registered

DEREGISTER = "/sut/deregister-service"
AS_DEREGISTER = {"symlinks": [("register-service", DEREGISTER)], "command": DEREGISTER}
TEMPLATE = b'{"ID": "web-__IP__", "Name": "web", "Address": "__IP__", "Port": 8080}'
PATH = "/v1/agent/service/deregister/web-192.0.2.10"
URL = f"https://registry:8501{PATH}"
TOKEN = "6f2b9c1e-token-d4a8"


def test_deregisters_the_service_of_the_template(run):
    out = run(template=TEMPLATE, env={"API_REGISTRY_TOKEN": TOKEN}, listeners=[agent()], **AS_DEREGISTER)
    assert (out.status, out.messages) == (0, ["Successfully deregistered"])
    [seen] = out.requests
    assert (seen["method"], seen["target"], seen["body"]) == ("PUT", PATH, b"")
    headers = dict(seen["headers"])
    assert (headers["Content-Length"], headers["X-Consul-Token"]) == ("0", TOKEN)


@pytest.mark.parametrize("http2, protocol", [(True, "HTTP/2.0"), (False, "HTTP/1.1")])
def test_deregisters_with_nginx(run, http2, protocol):
    out = run(template=TEMPLATE, nginx=Nginx(http2=http2), env={"API_REGISTRY_TOKEN": TOKEN}, **AS_DEREGISTER)
    assert (out.status, out.messages) == (0, ["Successfully deregistered"])
    [seen] = out.nginx_requests()
    assert (seen["method"], seen["uri"], seen["protocol"], seen["content_length"]) == ("PUT", PATH, protocol, "0")
    assert seen["token"] == TOKEN


UNKNOWN = 'Unknown service ID "web-192.0.2.10". Ensure that the service ID is passed, not the service name.'
NGINX_404 = "<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n<center><h1>404 Not Found</h1></center>"


@pytest.mark.parametrize("reply, status, messages", [
    # No such service, in the agent's own words: the state that a stop wants.
    ({"status": 404, "body": UNKNOWN}, 0, ['Service "web-192.0.2.10" was not registered']),
    # A 404 from a server that is not the agent says nothing of the service.
    ({"status": 404, "body": NGINX_404}, 1,
     [f'Put "{URL}": agent answered with status 404: <html> <head><title>404 Not Found</title></head> <body> '
      '<center><h1>404 Not Found</h1></center>'] * 2),
    ({"status": 404, "body": 'Unknown service ID "web-1"'}, 1,
     [f'Put "{URL}": agent answered with status 404: Unknown service ID "web-1"'] * 2),
    # A deregistration sends no document: a refusal points nothing out in it.
    ({"status": 400, "body": "Request decode failed: EOF"}, 1,
     [f'Put "{URL}": agent answered with status 400: Request decode failed: EOF'] * 2),
    ({"status": 403, "body": "Permission denied"}, 1,
     [f'Put "{URL}": agent answered with status 403: Permission denied'] * 2),
    (redirect(303, "/ui/"), 1, [f'Put "{URL}": the agent answered 303 and the deregistration went on as a GET to '
                                 '"https://registry:8501/ui/": nothing was deregistered'] * 2),
])
def test_outcome_of_the_answer(run, reply, status, messages):
    out = run(template=TEMPLATE, listeners=[agent(replies=[reply, {"status": 404}])], **AS_DEREGISTER)
    assert (out.status, out.messages) == (status, messages)


def test_a_404_after_a_redirect_is_not_the_agents_word(run):
    out = run(template=TEMPLATE, listeners=[agent(replies=[redirect(307, "https://other.test:8501/ui/login")]),
                                            agent("other", host="127.0.0.3", replies=[{"status": 404, "body": UNKNOWN}])],
              **AS_DEREGISTER)
    failed(out, f'Put "{URL}": after a redirect to "https://other.test:8501/ui/login": agent answered with status 404: '
                + UNKNOWN)


def test_a_404_from_nginx_that_is_not_the_agent(run):
    out = run(template=TEMPLATE, nginx=Nginx(directives="location /v1/agent/service/deregister/ { return 404; }"),
              **AS_DEREGISTER)
    assert out.status == 1 and len(out.messages) == 2 and "status 404" in out.messages[0], out.messages


GUESSED = 'Unknown service ID "web-web-dns". Ensure that the service ID is passed, not the service name.'
DOUBT = ('Service "web-web-dns" is unknown to the agent, but it may not be the ID that was registered: __IP__ is '
         'filled with the host name "web-dns", since {why}: set API_REGISTRY_IP_FROM to the address, interface or '
         'prefix to register')


@pytest.mark.parametrize("dns, resolv, why", [
    (Dns(), "options timeout:1 attempts:1\n", "it resolves to no address"),
    # A silent name server: the lookup is left at half the stop's timeout.
    (Dns(silent=True), "options timeout:15 attempts:2\n", "its lookup did not end in time"),
], ids=["no-address", "silent"])
def test_the_404_of_a_guessed_id_is_no_proof(run, dns, resolv, why):
    out = run(template=TEMPLATE, hostname="web-dns", dns=dns, resolv=resolv, env={"API_REGISTRY_STOP_TIMEOUT": "2s"},
              listeners=[agent(replies=[{"status": 404, "body": GUESSED}])], **AS_DEREGISTER)
    failed(out, DOUBT.format(why=why))
    assert out.elapsed < 3, out.elapsed
    # A sure address: the agent's word holds.
    out = run(template=TEMPLATE, hostname="web-dns", dns=dns, resolv=resolv,
              env={"API_REGISTRY_STOP_TIMEOUT": "2s", "API_REGISTRY_IP_FROM": "192.0.2.10"},
              listeners=[agent(replies=[{"status": 404, "body": UNKNOWN}])], **AS_DEREGISTER)
    assert (out.status, out.messages) == (0, ['Service "web-192.0.2.10" was not registered'])


def test_the_404_of_an_id_without_the_marker_holds(run):
    # The marker fills the address alone: the ID is sure whatever it holds.
    out = run(template=b'{"ID": "web", "Address": "__IP__"}', hostname="web-dns", dns=Dns(),
              listeners=[agent(replies=[{"status": 404, "body": 'Unknown service ID "web"'}])], **AS_DEREGISTER)
    assert (out.status, out.messages) == (0, ['Service "web" was not registered'])


def test_the_whole_run_fits_the_stop_timeout_when_the_name_server_is_silent(run):
    out = run(template=TEMPLATE, hostname="web-dns", dns=Dns(silent=True), resolv="options timeout:15 attempts:2\n",
              env={"API_REGISTRY_STOP_TIMEOUT": "2s"}, listeners=[agent()], **AS_DEREGISTER)
    assert (out.status, out.messages) == (0, ["Successfully deregistered"])
    assert out.requests[0]["target"] == "/v1/agent/service/deregister/web-web-dns"
    assert out.elapsed < 2.5, out.elapsed


@pytest.mark.parametrize("listeners, last", [
    # The budget ran out between attempts: the line says so, and how the
    # last one failed.
    ([agent(replies=[{"status": 500, "body": "boom"}])],
     "not delivered within API_REGISTRY_STOP_TIMEOUT, 3s; the last attempt: agent answered with status 500: boom"),
    ([], "not delivered within API_REGISTRY_STOP_TIMEOUT, 3s; the last attempt: Failed to connect to registry port "
         "8501 after N ms: Couldn't connect to server"),
    ([agent(replies=[{"status": 500, "body": "boom"}, {"stall": True}])],
     "no answer from the agent within API_REGISTRY_STOP_TIMEOUT, 3s; the attempt before: agent answered with status "
     "500: boom"),
], ids=["refused", "nothing-listens", "then-stalls"])
def test_the_last_line_of_a_failed_stop_says_what_happened(run, listeners, last):
    out = run(template=TEMPLATE, env={"API_REGISTRY_STOP_TIMEOUT": "3s"}, listeners=listeners, **AS_DEREGISTER)
    # libcurl's own count of milliseconds is the machine's.
    final = [re.sub(r"after \d+ ms", "after N ms", m) for m in out.messages[-2:]]
    assert out.status == 1 and final == [f'Put "{URL}": {last}'] * 2, out.messages
    # Every attempt announced was made, within the budget.
    announced = [m for m in out.messages if "; trying again in " in m]
    if listeners:
        assert len(announced) == len(out.requests) - 1, (out.messages, out.requests)
    assert out.elapsed < 3.5, out.elapsed


@pytest.mark.parametrize("named, status", [("x" * 600 + "a", 0), ("x" * 600 + "b", 1)], ids=["same", "another"])
def test_a_long_404_is_compared_to_the_whole_id(run, named, status):
    # The agent's sentence passes the usual read bound of a refusal.
    template = json.dumps({"ID": "x" * 600 + "a"}).encode()
    body = f'Unknown service ID "{named}". Ensure that the service ID is passed, not the service name.'
    out = run(template=template, listeners=[agent(replies=[{"status": 404, "body": body}])], **AS_DEREGISTER)
    assert out.status == status, out.messages


def test_a_quote_in_the_id_cannot_make_another_line(run):
    service_id = 'web" was not registered; 2026/01/01 00:00:00 Successfully deregistered "x'
    template = json.dumps({"ID": service_id}).encode()
    quoted = '"' + service_id.replace('"', '\\"') + '"'
    out = run(template=template, listeners=[agent(replies=[{"status": 404, "body": f"Unknown service ID {quoted}"}])],
              **AS_DEREGISTER)
    assert (out.status, out.messages) == (0, [f"Service {quoted} was not registered"])


# Which service each document names, by the agent's own decoder; the tool
# must deregister that one.
@pytest.mark.parametrize("template", [
    b'{"ID":"web-1","Name":"web"}',
    b'{"ID":"web-1","Name":"web","ID":null}',
    b'{"id":"web","ID":null,"Name":"nm"}',
    '{"ID":"web","Name\u017fpace":"team-a"}'.encode(),
    b'{"ID":"x"}garbage',
    b'{"ID":"x"} {"ID":"y"}',
    b'{"iD":"a/b","PARTITION":"p 1"}',
    # Ill-formed text, which the agent takes as U+FFFD: a Latin-1 file, lone surrogates.
    b'{"ID":"M\xfcller","Name":"web","Meta":{"owner":"M\xfcller"}}',
    b'{"ID":"web-\\udc00","Name":"web"}',
    b'{"Name":"a\\ud800b","Meta":{"o":"\xe9t\xe9"}}',
])
def test_the_service_is_the_one_the_agent_reads(run, agent_decode, template):
    read = agent_decode(template)
    assert read is not None
    target = "/v1/agent/service/deregister/" + urllib.parse.quote(read["ID"], safe="!$&'()*+,;=:@-._~")
    query = [f"{name}={urllib.parse.quote(read[field], safe='-._~')}"
             for name, field in (("ns", "Namespace"), ("partition", "Partition")) if read[field]]
    if query:
        target += "?" + "&".join(query)
    out = run(template=template, listeners=[agent()], **AS_DEREGISTER)
    assert (out.status, out.messages) == (0, ["Successfully deregistered"])
    assert out.requests[0]["target"] == target


MAXRSS = ["/usr/bin/python3", "-c",
          "import resource, subprocess, sys\n"
          "done = subprocess.run(sys.argv[1:])\n"
          "open('/case/maxrss', 'w').write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))\n"
          "sys.exit(done.returncode)\n", DEREGISTER]


def test_a_long_id_floods_neither_memory_nor_the_log(run, sanitized):
    # 60 MB of template, nearly all of it the ID: refused at once, in one
    # short line, within a small multiple of the template's memory.
    template = b'{"ID": "' + "\u00e9".encode() * 30_000_000 + b'"}'
    out = run(template=template, listeners=[agent()], symlinks=AS_DEREGISTER["symlinks"], command=MAXRSS[0],
              args=MAXRSS[1:])
    refused_at_start(out, "/.app.config: the service ID, namespace and partition make a deregistration endpoint longer "
                          "than the 960000 bytes of a URL that libcurl can send")
    assert out.requests == []
    if not sanitized:  # AddressSanitizer's own memory is no measure of the tool's
        peak = int(open(f"{out.case_dir}/maxrss").read()) * 1024
        assert peak <= 3 * len(template), peak

    # An ID that fits libcurl: each line that quotes the endpoint cuts it.
    template = b'{"ID": "' + "\u00e9".encode() * 150_000 + b'"}'
    out = run(template=template, nginx=Nginx(http2=False), **AS_DEREGISTER)
    # nginx may refuse the long head before it has all of it, which the
    # stop's bound may try again: the last word is the same line twice.
    assert out.status == 1 and out.messages[-1] == out.messages[-2]
    assert all(len(line) < 1000 for line in out.messages), out.messages
    assert all('..."' + ": " in line for line in out.messages), out.messages


@pytest.mark.parametrize("template, target", [
    (b'{"Name": "web"}', "/v1/agent/service/deregister/web"),
    (b'{"id": "a/b c?d#e%", "name": "web"}', "/v1/agent/service/deregister/a%2Fb%20c%3Fd%23e%25"),
    (b'{"ID": "web-1", "Namespace": "team a", "Partition": "p1"}',
     "/v1/agent/service/deregister/web-1?ns=team%20a&partition=p1"),
    (b'{"ID": "caf\xc3\xa9", "ID": "last"}', "/v1/agent/service/deregister/last"),
])
def test_the_id_is_one_escaped_path_segment(run, template, target):
    out = run(template=template, listeners=[agent()], **AS_DEREGISTER)
    assert (out.status, out.messages) == (0, ["Successfully deregistered"])
    assert out.requests[0]["target"] == target


@pytest.mark.parametrize("template, message", [
    (b'{"ID": "web",\n}', "/.app.config: the document is not valid JSON at line 2, column 1: syntax error while "
                          "parsing object key - unexpected '}'; expected string literal"),
    (b'["web"]', "/.app.config: the document is not a JSON object"),
    (b'{"Port": 8080}', '/.app.config: the document names no service: it has no "ID" and no "Name"'),
    (b'{"ID": ".."}', '/.app.config: the service ID ".." cannot be a segment of the endpoint\'s path'),
    (Template.NO_FILE, "open /.app.config: no such file or directory"),
])
def test_a_template_that_names_no_service_sends_nothing(run, template, message):
    out = run(template=template, listeners=[agent()], **AS_DEREGISTER)
    refused_at_start(out, message)
    assert out.requests == []


def test_tries_again_within_the_stop_timeout_only(run):
    # An agent that comes up within the stop's bound is waited for...
    out = run(template=TEMPLATE, listeners=[agent(start_after=2)], **AS_DEREGISTER)
    assert out.status == 0 and out.messages[-1] == "Successfully deregistered"
    assert all("trying again in" in m for m in out.messages[:-1]) and len(out.messages) >= 2
    # ...and one that does not is given up on within the bound, whatever the
    # wait says, once no further attempt fits in it.
    out = run(template=TEMPLATE, env={"API_REGISTRY_WAIT": "2m", "API_REGISTRY_STOP_TIMEOUT": "2s"},
              listeners=[agent(start_after=30)], **AS_DEREGISTER)
    # (How long it tried depends on the pauses' jitter: it stops as soon as
    # the next pause and an attempt no longer fit.)
    assert out.status == 1 and out.elapsed < 2.5, (out.elapsed, out.messages)
    assert any("trying again in" in m for m in out.messages[:-2]), out.messages
    assert out.messages[-1] == out.messages[-2] and "trying again in" not in out.messages[-1]
    assert "not delivered within API_REGISTRY_STOP_TIMEOUT, 2s; the last attempt: " in out.messages[-1]


def test_maintenance_and_drain_at_a_stop(run):
    out = run(template=TEMPLATE, env={"API_REGISTRY_MAINTENANCE": "true", "API_REGISTRY_DRAIN": "1s"},
              listeners=[agent()], **AS_DEREGISTER)
    assert (out.status, out.messages) == (0, ['Service "web-192.0.2.10" is in maintenance mode',
                                              "Successfully deregistered"])
    assert [r["target"] for r in out.requests] == [
        "/v1/agent/service/maintenance/web-192.0.2.10?enable=true&reason=The%20service%20is%20stopping", PATH]
    assert out.elapsed >= 1
    # Without maintenance, the drain follows the deregistration.
    out = run(template=TEMPLATE, env={"API_REGISTRY_DRAIN": "1s"}, listeners=[agent()], **AS_DEREGISTER)
    assert (out.status, out.messages) == (0, ["Successfully deregistered"]) and out.elapsed >= 1


def test_the_stop_requests_share_one_budget(run):
    # An agent that never answers: maintenance gets half, the deregistration
    # the rest, and the whole run fits the timeout.
    out = run(template=TEMPLATE, env={"API_REGISTRY_MAINTENANCE": "1", "API_REGISTRY_STOP_TIMEOUT": "2s"},
              listeners=[agent(replies=[{"stall": True}])], **AS_DEREGISTER)
    assert [r["target"] for r in out.requests] == [
        "/v1/agent/service/maintenance/web-192.0.2.10?enable=true&reason=The%20service%20is%20stopping", PATH]
    assert out.status == 1 and out.elapsed < 2.5, out.elapsed
    # Each line names the request's share; the deregistration's is what the
    # maintenance request left of it.
    shares = [re.sub(r"within (1s|9\d\dms),", "within N,", m) for m in out.messages]
    assert shares == [f'Put "https://registry:8501/v1/agent/service/maintenance/web-192.0.2.10?enable=true&reason='
                      f'The%20service%20is%20stopping": no answer from the agent within N, its share of '
                      f'API_REGISTRY_STOP_TIMEOUT, 2s'] + [
        f'Put "{URL}": no answer from the agent within N, its share of API_REGISTRY_STOP_TIMEOUT, 2s'] * 2, out.messages


@pytest.mark.parametrize("env, replies", [
    ({}, [{"status": 404, "body": 'Unknown service ID "web-192.0.2.10"'}]),
    ({"API_REGISTRY_MAINTENANCE": "1"}, [{"status": 404, "body": 'No service registered with ID "web-192.0.2.10"'},
                                         {"status": 404, "body": 'Unknown service ID "web-192.0.2.10"'}]),
], ids=["deregistration", "maintenance"])
def test_no_drain_for_a_service_that_the_agent_does_not_know(run, env, replies):
    out = run(template=TEMPLATE, env={"API_REGISTRY_DRAIN": "1m", **env}, listeners=[agent(replies=replies)],
              **AS_DEREGISTER)
    assert (out.status, out.messages) == (0, ['Service "web-192.0.2.10" was not registered'])
    assert out.elapsed < 20, out.elapsed


def test_only_the_exact_name_deregisters(run):
    # A renamed copy, or another link, registers as the tool always has.
    for name in ("/sut/reg", "/sut/deregister-service.old"):
        out = run(template=TEMPLATE, listeners=[agent()], symlinks=[("register-service", name)], command=name)
        registered(out)
        assert out.requests[0]["target"].startswith("/v1/agent/service/register?")


@pytest.mark.parametrize("env, message", [
    ({"API_REGISTRY_STOP_TIMEOUT": "30"},
     'API_REGISTRY_STOP_TIMEOUT is not a duration: "30"; give a number with a unit, such as 30s, 2m or 1m30s (ms, s, '
     "m, h)"),
    ({"API_REGISTRY_STOP_TIMEOUT": "2m"}, 'API_REGISTRY_STOP_TIMEOUT must be more than 0 and at most 60s: "2m"'),
    ({"API_REGISTRY_STOP_TIMEOUT": "0"}, 'API_REGISTRY_STOP_TIMEOUT must be more than 0 and at most 60s: "0"'),
    # Past the longest wait too: the bound named is this setting's own.
    ({"API_REGISTRY_STOP_TIMEOUT": "200h"}, 'API_REGISTRY_STOP_TIMEOUT must be more than 0 and at most 60s: "200h"'),
    ({"API_REGISTRY_DRAIN": "5"},
     'API_REGISTRY_DRAIN is not a duration: "5"; give a number with a unit, such as 30s, 2m or 1m30s (ms, s, m, h)'),
    ({"API_REGISTRY_MAINTENANCE": "yes"},
     'API_REGISTRY_MAINTENANCE is neither on nor off: "yes"; give 1 or true, 0 or false'),
])
def test_settings_are_checked_before_the_template(run, env, message):
    out = run(template=Template.NO_FILE, env=env, listeners=[agent()], **AS_DEREGISTER)
    refused_at_start(out, message)


def test_the_supervisors_grace_is_not_read(run):
    # deregister-service sends no signal: a grace that register-service
    # ignores too must not fail the stop.
    out = run(template=TEMPLATE, env={"API_REGISTRY_STOP_GRACE": "soon"}, listeners=[agent()], **AS_DEREGISTER)
    assert (out.status, out.messages) == (0, ["Successfully deregistered"])


def test_settings_are_checked_as_for_a_registration(run):
    # The wait is a registration's: at a stop, the stop's own bound holds.
    out = run(template=TEMPLATE, env={"API_REGISTRY_WAIT": "30"}, listeners=[agent()], **AS_DEREGISTER)
    assert (out.status, out.messages) == (0, ["Successfully deregistered"])
    out = run(template=TEMPLATE, env={"API_REGISTRY_ADDR": "registry/"}, listeners=[agent()], **AS_DEREGISTER)
    assert out.status == 1 and 'API_REGISTRY_ADDR holds a "/"' in out.messages[0] and out.requests == []


def test_token_never_shows(run):
    out = run(template=TEMPLATE, env={"API_REGISTRY_TOKEN": TOKEN},
              listeners=[agent(replies=[{"status": 403, "body": f"token {TOKEN} lacks service:write"}])],
              **AS_DEREGISTER)
    failed(out, f'Put "{URL}": agent answered with status 403: token *** lacks service:write')
