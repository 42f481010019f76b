# SPDX-License-Identifier: Apache-2.0
"""API_REGISTRY_LOG_FORMAT: the same lines as JSON objects, for collectors
that read levels, or with the journal's priority prefix and no time stamp;
under both commands and the supervisor, every secret masked in every
member."""
import json
import re

import pytest

from harness import HOSTS, agent

TEMPLATE = b'{"ID": "web-1", "Name": "web", "Address": "__IP__"}'
TOKEN = "6f2b9c1e-5d4a-4c3b-9a8f-7e6d5c4b3a21"
DEREGISTER = {"symlinks": [("register-service", "/sut/deregister-service")], "command": "/sut/deregister-service"}
LOOPBACK = {"hosts": HOSTS.replace("192.0.2.10 web-1", "127.0.1.1 web-1")}
TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d")
PRIORITY = {"<6>": "info", "<4>": "warning", "<3>": "error"}


def lines(out, form):
    """Each line as (level, message, service), checked for its format."""
    text = out.stderr.decode()
    assert text.endswith("\n") and TOKEN not in text, text
    read = []
    for line in text.splitlines():
        if form == "json":
            entry = json.loads(line)
            assert set(entry) <= {"time", "level", "severity", "message", "service"}, entry
            assert TIME.fullmatch(entry["time"]) and entry["severity"] == entry["level"].upper(), entry
            read.append((entry["level"], entry["message"], entry.get("service")))
        else:
            assert line[:3] in PRIORITY and not re.match(r"<\d>\d{4}/", line), line
            read.append((PRIORITY[line[:3]], line[3:], None))
    return read


@pytest.mark.parametrize("form", ["json", "journal"])
def test_a_registration_in_each_format(run, form):
    # A warning before sending, a retry, then the success.
    out = run(template=TEMPLATE, env={"API_REGISTRY_LOG_FORMAT": form, "API_REGISTRY_WAIT": "5s",
                                      "API_REGISTRY_TOKEN": TOKEN},
              listeners=[agent(replies=[{"status": 503, "body": "not ready"}, {"status": 200}])], **LOOPBACK)
    read = lines(out, form)
    assert out.status == 0 and [(level, m.split(",")[0].split(";")[0]) for level, m, _ in read] == [
        ("warning", "__IP__ is filled with 127.0.1.1"),
        ("warning", 'Put "https://registry:8501/v1/agent/service/register?replace-existing-checks=true": agent '
                    "answered with status 503: not ready"),
        ("info", "Successfully registered")]
    # A failure, once (a collector counts each record), with the token that
    # the agent echoed masked.
    out = run(template=TEMPLATE, env={"API_REGISTRY_LOG_FORMAT": form, "API_REGISTRY_TOKEN": TOKEN},
              listeners=[agent(replies=[{"status": 403, "body": f'token "{TOKEN}" denied'}])])
    read = lines(out, form)
    assert out.status == 1 and [level for level, _, _ in read] == ["error"] and "denied" in read[0][1]


REFUSED = [agent(replies=[{"status": 400, "body": "bad request"}])]


@pytest.mark.parametrize("form", ["text", "json", "journal"])
@pytest.mark.parametrize("command", [{}, DEREGISTER, {"args": ["--", "/bin/true"]}],
                         ids=["register", "deregister", "supervise"])
def test_a_final_failure_stands_twice_as_text_and_once_as_a_record(run, form, command):
    # The text form's last line repeats why the run ended; a collector that
    # counts records would count the one failure twice.
    out = run(template=TEMPLATE, env={"API_REGISTRY_LOG_FORMAT": form, "PATH": "/usr/bin:/bin"}, listeners=REFUSED,
              **command)
    assert out.status == 1
    if form == "text":
        first, last = out.stderr.splitlines()
        assert first == last and b"agent answered with status 400: bad request" in last, out.stderr
    else:
        [(level, message, _)] = lines(out, form)
        assert level == "error" and message.endswith("agent answered with status 400: bad request"), message


@pytest.mark.parametrize("form", ["json", "journal"])
@pytest.mark.parametrize("script, stop, level, end", [
    ("exit 0", False, "info", "exited with status 0"),
    ("exit 7", False, "warning", "exited with status 7"),
    ("kill -SEGV $$", False, "warning", "was ended by SIGSEGV"),
    ("kill -ABRT $$", False, "warning", "was ended by SIGABRT"),
    ("kill -KILL $$", False, "warning", "was ended by SIGKILL"),
    # The stop's own signal, and the status that the service gives after it.
    ("sleep 60", True, "info", "was ended by SIGTERM"),
    ("trap 'exit 3' TERM; sleep 60 & wait", True, "info", "exited with status 3"),
], ids=["exit-0", "exit-7", "segv", "abrt", "kill", "stopped", "stopped-exit-3"])
def test_the_services_end_is_a_warning_when_no_stop_asked_for_it(run, form, script, stop, level, end):
    out = run(template=TEMPLATE, env={"API_REGISTRY_LOG_FORMAT": form, "API_REGISTRY_WATCH": "0"},
              listeners=[agent()], args=["--", "/bin/sh", "-c", script],
              signals=[["Started", "TERM"]] if stop else [])
    [ended] = [(lvl, m) for lvl, m, _ in lines(out, form) if m.startswith("The service ")]
    assert ended == (level, "The service " + end), out.stderr


@pytest.mark.parametrize("form", ["json", "journal"])
def test_a_deregistration_and_a_supervisor_in_each_format(run, form):
    out = run(template=TEMPLATE, env={"API_REGISTRY_LOG_FORMAT": form}, listeners=[agent()], **DEREGISTER)
    assert lines(out, form) == [("info", "Successfully deregistered", "web-1" if form == "json" else None)]
    out = run(template=TEMPLATE, env={"API_REGISTRY_LOG_FORMAT": form, "API_REGISTRY_WATCH": "0"},
              listeners=[agent()], args=["--", "/bin/true"])
    read = lines(out, form)
    assert out.status == 0 and [m.split(" as pid")[0] for _, m, _ in read] == [
        "Successfully registered", 'Started "/bin/true"', "The service exited with status 0",
        "Successfully deregistered"]
    assert {level for level, _, _ in read} == {"info"}
    assert {service for _, _, service in read} == ({"web-1"} if form == "json" else {None})


def test_an_unknown_format_is_said_in_the_text_form(run):
    out = run(template=TEMPLATE, env={"API_REGISTRY_LOG_FORMAT": "xml"}, listeners=[agent()])
    assert (out.status, out.messages, out.requests) == (1, [
        'API_REGISTRY_LOG_FORMAT is not a log format: "xml"; give text, json or journal'], [])


def test_json_escapes_as_json(run):
    # Quotes, a backslash and a byte that is no UTF-8 in the template's path.
    out = run(template=TEMPLATE, env={"API_REGISTRY_LOG_FORMAT": "json",
                                      "API_REGISTRY_TEMPLATE": '/nowhere/"a\\b"\udcff.json'}, listeners=[agent()])
    level, message, _ = lines(out, "json")[0]
    assert (level, message) == ("error", 'open /nowhere/"a\\b"\ufffd.json: no such file or directory')


@pytest.mark.parametrize("env", [
    {"API_REGISTRY_TOKEN": "INFO"},
    {"API_REGISTRY_TOKEN": 'info","severity'},
    {"API_REGISTRY_TOKEN": '"severity":"INFO"'},
    {"API_REGISTRY_ADDR": 'ops:"@registry'},
], ids=["severity", "between-members", "member", "quote-password"])
def test_a_secret_that_is_also_the_lines_syntax_leaves_it_json(run, env):
    # The agent echoes the secret; every line is still one JSON object, with
    # its levels, and the secret is masked in its message alone.
    secret = env.get("API_REGISTRY_TOKEN") or '"'
    out = run(template=TEMPLATE, env={"API_REGISTRY_LOG_FORMAT": "json", "API_REGISTRY_WAIT": "5s", **env},
              listeners=[agent(replies=[{"status": 503, "body": f"not ready for {secret} yet"}, {"status": 403}])])
    read = lines(out, "json")
    assert out.status == 1 and [level for level, _, _ in read] == ["warning", "error"], read
    assert "agent answered with status 503: not ready for *** yet;" in read[0][1], read


def test_json_escapes_what_would_split_or_reorder_a_record(run):
    # From the agent's refusal and from the template's ID: C1 controls, the
    # line and paragraph separators and a bidirectional override.
    odd = "a\u0085b\u2028c\u2029d\u202ee"
    out = run(template=json.dumps({"ID": "web" + odd, "Name": "web"}).encode(),
              env={"API_REGISTRY_LOG_FORMAT": "json"},
              listeners=[agent(replies=[{"status": 400, "body": "bad " + odd}])], args=["--", "/bin/true"])
    for raw in ("\u0085", "\u2028", "\u2029", "\u202e"):
        assert raw.encode() not in out.stderr, out.stderr
    # The failure stands once as a record.
    assert len(out.stderr.decode().splitlines()) == 1, out.stderr
    read = lines(out, "json")
    assert read[0][1].endswith("agent answered with status 400: bad " + odd) and read[0][2] == "web" + odd, read
