# SPDX-License-Identifier: Apache-2.0
"""The command line a user expects: --help, --version and --dry-run as the
only argument, under either name, and the template where
API_REGISTRY_TEMPLATE says it lies. A list that starts with an unknown
option is refused with status 2, so that a mistyped option never
registers; any other list is ignored, as it always was."""
import re

import pytest

from harness import REGISTERED, Template, agent, refused_at_start, registered

DEREGISTER = {"symlinks": [("register-service", "/sut/deregister-service")], "command": "/sut/deregister-service"}
TOKEN = "6f2b9c1e-5d4a-4c3b-9a8f-7e6d5c4b3a21"
TEMPLATE = b'{"ID": "web-__IP__", "Name": "web", "Address": "__IP__"}\n'


@pytest.mark.parametrize("name", [{}, DEREGISTER])
@pytest.mark.parametrize("flag", ["--help", "--version"])
def test_help_and_version_read_nothing_and_send_nothing(run, name, flag):
    out = run(template=Template.NO_FILE, args=[flag], listeners=[agent()], env={"API_REGISTRY_TOKEN": TOKEN}, **name)
    assert (out.status, out.stderr, out.requests) == (0, b"", [])
    text = out.stdout.decode()
    if flag == "--version":
        lines = text.splitlines()
        assert re.fullmatch(r"register-service \d+\.\d+\.\d+", lines[0]), lines
        assert re.fullmatch(r"libcurl \d+\.\d+\.\d+, OpenSSL/\d+\.\d+\.\d+.*", lines[1]), lines
        # The C library, which the static build carries.
        assert re.fullmatch(r"glibc \d+\.\d+", lines[2]) and len(lines) == 3, lines
    else:
        assert "API_REGISTRY_STOP_TIMEOUT" in text and "Exit status" in text and "man " in text
        assert TOKEN not in text


REGISTER_FORMS = ("the forms are --help, --version and --dry-run, each alone, -- PROGRAM [ARGUMENT...] and "
                  "--dry-run -- PROGRAM [ARGUMENT...]")
DEREGISTER_FORMS = "the forms are --help, --version and --dry-run, each alone"


@pytest.mark.parametrize("name, forms", [({}, REGISTER_FORMS), (DEREGISTER, DEREGISTER_FORMS)],
                         ids=["register", "deregister"])
@pytest.mark.parametrize("args, named", [
    (["-h"], "-h"), (["--verbose"], "--verbose"), (["--dry-run", "-v"], "-v"), (["--help", "x"], "x"),
    (["-x", "--"], "-x"), (["--help", "--version"], "--version"),
])
def test_an_unknown_option_is_refused_and_nothing_is_read_or_sent(run, name, forms, args, named):
    out = run(template=Template.NO_FILE, args=args, listeners=[agent()], **name)
    assert (out.status, out.stdout, out.requests) == (2, b"", [])
    assert out.messages == [f'unknown argument "{named}": {forms}']


@pytest.mark.parametrize("name, args", [({}, ["foo"]), ({}, ["run", "--", "x"]), (DEREGISTER, ["--", "x"])],
                         ids=["a-word", "a-word-then-dashes", "deregister-ignores-dashes"])
def test_other_arguments_are_ignored_as_ever(run, name, args):
    out = run(template=TEMPLATE, args=args, listeners=[agent()], **name)
    assert out.status == 0 and len(out.requests) == 1, out.messages


def test_a_dry_run_shows_the_document_and_sends_nothing(run):
    out = run(template=TEMPLATE, args=["--dry-run"], listeners=[agent()], env={"API_REGISTRY_TOKEN": TOKEN})
    assert out.status == 0 and out.requests == []
    assert out.stdout == b'{"ID": "web-192.0.2.10", "Name": "web", "Address": "192.0.2.10"}\n'
    assert out.messages == [f'Would PUT {len(out.stdout)} bytes to "https://registry:8501/v1/agent/service/register?'
                            'replace-existing-checks=true"']
    assert TOKEN.encode() not in out.stdout + out.stderr


def test_a_dry_run_of_a_deregistration_shows_the_url(run):
    out = run(template=TEMPLATE, args=["--dry-run"], listeners=[agent()], **DEREGISTER)
    url = "https://registry:8501/v1/agent/service/deregister/web-192.0.2.10"
    assert (out.status, out.stdout, out.messages, out.requests) == (0, (url + "\n").encode(),
                                                                    [f'Would PUT 0 bytes to "{url}"'], [])


def test_a_dry_run_takes_ill_formed_text_as_the_agent_does(run):
    # A Latin-1 template that the agent registers: the dry run predicts it,
    # and the deregistration names the ID as the agent read it.
    template = b'{"ID": "M\xfcller", "Name": "web", "Meta": {"owner": "M\xfcller"}}'
    out = run(template=template, args=["--dry-run"], listeners=[agent()])
    assert (out.status, out.stdout) == (0, template)
    out = run(template=template, args=["--dry-run"], listeners=[agent()], **DEREGISTER)
    assert (out.status, out.stdout) == (0, b"https://registry:8501/v1/agent/service/deregister/M%EF%BF%BDller\n")


def test_a_dry_run_of_a_stop_shows_each_request_and_no_password(run):
    out = run(template=TEMPLATE, args=["--dry-run"], listeners=[agent()], **DEREGISTER,
              env={"API_REGISTRY_ADDR": "ops:Pa%24%24w0rdXYZ@registry", "API_REGISTRY_MAINTENANCE": "1"})
    urls = ["https://ops:***@registry:8501/v1/agent/service/maintenance/web-192.0.2.10?enable=true&"
            "reason=The%20service%20is%20stopping", "https://ops:***@registry:8501/v1/agent/service/deregister/"
            "web-192.0.2.10"]
    assert (out.status, out.stdout, out.requests) == (0, "".join(url + "\n" for url in urls).encode(), [])
    assert out.messages == [f'Would PUT 0 bytes to "{url}"' for url in urls]
    assert b"w0rd" not in out.stdout + out.stderr


# What was asked for on standard output did not arrive: said, and status 1.
WRITE_TO = ("import os, subprocess, sys\n"
            "where = sys.argv[1]\n"
            "kw = {'preexec_fn': lambda: os.close(1)} if where == 'closed' else {'stdout': open(where, 'w')}\n"
            "done = subprocess.run(sys.argv[2:], stderr=subprocess.PIPE, **kw)\n"
            "sys.stderr.buffer.write(done.stderr)\n"
            "sys.exit(done.returncode)\n")


@pytest.mark.parametrize("where, args, reason", [
    ("/dev/full", ["--dry-run"], "no space left on device"),
    ("closed", ["--dry-run"], "bad file descriptor"),
    ("/dev/full", ["--help"], "no space left on device"),
    ("/dev/full", ["--version"], "no space left on device"),
])
def test_a_failed_write_to_standard_output_is_a_failure(run, where, args, reason):
    out = run(template=TEMPLATE, listeners=[agent()], command="/usr/bin/python3",
              args=["-c", WRITE_TO, where, "/sut/register-service", *args])
    assert (out.status, out.messages[-1:], out.requests) == (1, [f"write standard output: {reason}"], [])


@pytest.mark.parametrize("template, problem", [
    (b'{"Name": "web",}', "the document is not valid JSON at line 1, column 16"),
    (b'["web"]', "the document is not a JSON object"),
    (b'{"service": {"Name": "web"}}', "the document is in the agent's configuration file form"),
    (b'service {\n  name = "web"\n}\n', "the agent's configuration-file language, and the API takes JSON"),
    (b'{"Port": 8080}', 'the document has no "Name" that is a non-empty string'),
    (b'{"Name": ""}', 'the document has no "Name" that is a non-empty string'),
    (b'\xef\xbb\xbf{"Name": "web"}', "the document starts with a UTF-8 byte order mark"),
])
def test_a_dry_run_refuses_what_the_agent_would(run, template, problem):
    out = run(template=template, args=["--dry-run"], listeners=[agent()])
    assert out.status == 1 and out.stdout == b"" and out.requests == [] and len(out.messages) == 1
    assert out.messages[0].startswith("/.app.config: ") and problem in out.messages[0], out.messages


def test_a_dry_run_reads_the_files_a_run_reads(run):
    out = run(template=TEMPLATE, args=["--dry-run"], listeners=[agent()],
              env={"API_REGISTRY_CLIENT_CERT": "/pki/client.crt", "API_REGISTRY_CLIENT_KEY": "/pki/missing.key"})
    assert out.status == 1 and out.stdout == b"" and out.requests == []
    assert len(out.messages) == 2 and "/pki/missing.key" in out.messages[0], out.messages
    out = run(template=TEMPLATE, args=["--dry-run"], env={"API_REGISTRY_PORT": "x"})
    assert out.status == 1 and out.stdout == b"" and out.messages[0].startswith('parse "https://registry:x/')


@pytest.mark.parametrize("name", [{}, DEREGISTER])
def test_the_template_where_the_setting_says(run, tmp_path, name):
    env = {"API_REGISTRY_TEMPLATE": "/etc/register/web.json"}
    out = run(template=Template.NO_FILE, listeners=[agent()], env=env, **name)
    refused_at_start(out, "open /etc/register/web.json: no such file or directory")
    (tmp_path / "web.json").write_bytes(TEMPLATE)
    out = run(template=Template.NO_FILE, listeners=[agent()], env=env,
              binds=[(str(tmp_path / "web.json"), "/etc/register/web.json")], **name)
    assert out.status == 0, out.messages
    assert out.requests[0]["target"] == ("/v1/agent/service/deregister/web-192.0.2.10" if name else
                                         "/v1/agent/service/register?replace-existing-checks=true")
