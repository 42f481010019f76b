# SPDX-License-Identifier: Apache-2.0
"""Large templates, sent byte-exact, and broken ones, pointed out to the line
when the agent cannot decode them."""
import pytest

from harness import Nginx, agent, put_failed, registered
TRAILING_COMMA = b'{\n  "Name": "web",\n  "Port": 8080,\n}\n'
UNQUOTED = b'{\n  "Name": "web",\n  "Address": __IP__,\n  "Port": 8080\n}\n'
DECODE = "Request decode failed: "


@pytest.mark.parametrize("template, agent_text, hint", [
    (TRAILING_COMMA, "invalid character '}' looking for beginning of object key string",
     " (the document is not valid JSON at line 4, column 1: syntax error while parsing object key - "
     "unexpected '}'; expected string literal)"),
    (UNQUOTED, "invalid character '.' after object key:value pair",
     " (the document is not valid JSON at line 3, column 19: syntax error while parsing object - invalid literal; "
     "last read: '192.0.'; expected '}')"),
    # A document that is JSON: the agent's own reason stands alone.
    (b'{"Name": "web", "Port": "8080"}', "json: cannot unmarshal string into Go struct field "
     "ServiceDefinition.Port of type int", ""),
])
def test_a_document_the_agent_cannot_decode_is_pointed_out(run, template, agent_text, hint):
    out = run(template=template, listeners=[agent(replies=[{"status": 400, "body": DECODE + agent_text}])])
    put_failed(out, f"agent answered with status 400: {DECODE}{agent_text}{hint}")
    assert out.requests[0]["body"] == template.replace(b"__IP__", b"192.0.2.10")


@pytest.mark.parametrize("reply", [
    {"status": 200},                                  # accepted: nothing to say
    {"status": 400, "body": "Invalid service address"},  # another reason: nothing added
    {"status": 500, "body": DECODE + "unexpected EOF"},  # another status: nothing added
])
def test_no_hint_unless_the_agent_could_not_decode(run, reply):
    out = run(template=TRAILING_COMMA, listeners=[agent(replies=[reply])])
    assert not any("not valid JSON" in m for m in out.messages), out.messages


def test_large_template_arrives_byte_exact_over_http2(run):
    line = b'  {"Address": "__IP__", "Meta": "' + b"x" * 20 + b'"},\n'
    template = b"[\n" + line * (8 * 1024 * 1024 // len(line)) + b"  {}\n]\n"
    out = run(template=template, nginx=Nginx("client_max_body_size 0;"))
    registered(out)
    [seen] = out.nginx_requests()
    assert seen["protocol"] == "HTTP/2.0"
    assert out.nginx_document() == template.replace(b"__IP__", b"192.0.2.10")


def test_the_hint_costs_little_beside_the_document(run, limited):
    # 64 MiB of line feeds and a "}": the parser once took 17 times that, and
    # under a limit of 400 MB the refusal line was lost to "out of memory".
    template = b"\n" * ((64 << 20) - 1) + b"}"
    argv = limited(["/sut/register-service"], 400_000_000)
    reason = "invalid character '}' looking for beginning of value"
    out = run(template=template, listeners=[agent(replies=[{"status": 400, "body": DECODE + reason}])],
              command=argv[0], args=argv[1:])
    put_failed(out, f"agent answered with status 400: {DECODE}{reason} (the document is not valid JSON at line "
                    f"{64 << 20}, column 1: syntax error while parsing value - unexpected '}}'; expected '[', '{{', or "
                    "a literal)")


IPV6_FIX = ('__IP__ is filled with the IPv6 address fd00::5, which a URL holds only in brackets: write '
            '"http://[__IP__]:8080" for "http://__IP__:8080"')
ALIKE = ": only __IP__ is filled with the address, and the rest is registered as written"


@pytest.mark.parametrize("template, env, warning", [
    (b'{"Name": "web", "Address": "__IP__", "Check": {"HTTP": "http://__IP__:8080/health"}}',
     {"API_REGISTRY_IP_FROM": "fd00::5"}, IPV6_FIX),
    (b'{"Name": "web", "Address": "__IP__", "Check": {"HTTP": "http://[__IP__]:8080/health"}}',
     {"API_REGISTRY_IP_FROM": "fd00::5"}, None),
    (b'{"Name": "web", "Check": {"HTTP": "http://__IP__:8080/health"}}', {"API_REGISTRY_IP_FROM": "10.0.0.5"}, None),
    (b'{"Name": "web", "Address": "{{IP}}"}', {}, 'the template holds no __IP__, but holds "{{IP}}"' + ALIKE),
    (b'{"Name": "web", "Address": "${IP}"}', {}, 'the template holds no __IP__, but holds "${IP}"' + ALIKE),
    (b'{"Name": "web", "Address": "__ip__"}', {}, 'the template holds no __IP__, but holds "__ip__"' + ALIKE),
    (b'{"Name": "web", "Address": "_IP_"}', {}, 'the template holds no __IP__, but holds "_IP_"' + ALIKE),
], ids=["ipv6-bare", "ipv6-bracketed", "ipv4", "braces", "dollar", "lower-case", "single-underscores"])
def test_a_template_that_probably_says_something_else_is_warned_of(run, template, env, warning):
    # The same line in a real run and in its dry run; the document is filled
    # byte for byte all the same.
    out = run(template=template, env=env, listeners=[agent()])
    assert (out.status, out.messages) == (0, ([warning] if warning else []) + ["Successfully registered"])
    assert out.requests[0]["body"] == template.replace(b"__IP__", env.get("API_REGISTRY_IP_FROM", "").encode())
    out = run(template=template, env=env, args=["--dry-run"], listeners=[agent()])
    assert out.status == 0 and out.messages[:-1] == ([warning] if warning else []) and out.requests == []
