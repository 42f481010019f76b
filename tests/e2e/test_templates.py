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
