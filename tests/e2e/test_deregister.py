# SPDX-License-Identifier: Apache-2.0
"""deregister-service: the same executable under another name, which removes
the registration that the template describes."""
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


@pytest.mark.parametrize("reply, status, messages", [
    # No such service: the state that a stop wants.
    ({"status": 404, "body": "Unknown service ID"}, 0, ['Service "web-192.0.2.10" was not registered']),
    ({"status": 403, "body": "Permission denied"}, 1,
     [f'Put "{URL}": agent answered with status 403: Permission denied'] * 2),
    (redirect(303, "/ui/"), 1, [f'Put "{URL}": the agent answered 303 and the deregistration went on as a GET to '
                                 '"https://registry:8501/ui/": nothing was deregistered'] * 2),
])
def test_outcome_of_the_answer(run, reply, status, messages):
    out = run(template=TEMPLATE, listeners=[agent(replies=[reply, {"status": 404}])], **AS_DEREGISTER)
    assert (out.status, out.messages) == (status, messages)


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


def test_waits_for_an_agent_that_comes_up_late(run):
    out = run(template=TEMPLATE, env={"API_REGISTRY_WAIT": "30s"}, listeners=[agent(start_after=2)],
              **AS_DEREGISTER)
    assert out.status == 0 and out.messages[-1] == "Successfully deregistered"
    assert all("trying again in" in m for m in out.messages[:-1]) and len(out.messages) >= 2


def test_only_the_exact_name_deregisters(run):
    # A renamed copy, or another link, registers as the tool always has.
    for name in ("/sut/reg", "/sut/deregister-service.old"):
        out = run(template=TEMPLATE, listeners=[agent()], symlinks=[("register-service", name)], command=name)
        registered(out)
        assert out.requests[0]["target"].startswith("/v1/agent/service/register?")


def test_settings_are_checked_as_for_a_registration(run):
    out = run(template=TEMPLATE, env={"API_REGISTRY_WAIT": "30"}, hostname="web-dns", dns=Dns(),
              listeners=[agent()], **AS_DEREGISTER)
    refused_at_start(out, 'API_REGISTRY_WAIT is not a duration: "30"; give a number with a unit, such as 30s, 2m or '
                          "1m30s (ms, s, m, h)")
    out = run(template=TEMPLATE, env={"API_REGISTRY_ADDR": "registry/"}, listeners=[agent()], **AS_DEREGISTER)
    assert out.status == 1 and 'API_REGISTRY_ADDR holds a "/"' in out.messages[0] and out.requests == []


def test_token_never_shows(run):
    out = run(template=TEMPLATE, env={"API_REGISTRY_TOKEN": TOKEN},
              listeners=[agent(replies=[{"status": 403, "body": f"token {TOKEN} lacks service:write"}])],
              **AS_DEREGISTER)
    failed(out, f'Put "{URL}": agent answered with status 403: token *** lacks service:write')
