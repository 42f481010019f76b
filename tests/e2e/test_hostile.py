# SPDX-License-Identifier: Apache-2.0
"""Hostile and faulty input: odd settings, hostile answers, endless files and
broken pipes. Each run ends with log lines in the tool's format, the right
status, no fragment of a secret, and within the tool's bounds."""
import json
import os
import re
import shutil

import pytest

from harness import HOSTS, PATH, URL, Dns, Template, agent, failed, failed_with, put_failed, redirect, registered


def fragments(secret, length=4):
    return {secret[i:i + length] for i in range(len(secret) - length + 1)}


def test_longest_host_name_registers_its_address(run):
    name = "h" * 64  # the kernel's longest
    out = run(template=b"[__IP__]", hostname=name, hosts=HOSTS + f"192.0.2.64 {name}\n", listeners=[agent()])
    registered(out)
    assert out.requests[0]["body"] == b"[192.0.2.64]"


@pytest.mark.parametrize("password", ["Zm9v/YmFy", "Zm9v?YmFy", "Zm9v#YmFy", "a/b"])
def test_passwords_that_break_urls_never_show(run, password):
    for env in ({"API_REGISTRY_ADDR": f"ops:{password}@registry"},
                {"API_REGISTRY_ADDR": "proxied.test", "HTTPS_PROXY": f"http://u:{password}@127.0.0.1:1"}):
        out = run(env=env, listeners=[agent(replies=[{"status": 403}])])
        assert out.status == 1 and 1 <= len(out.messages) <= 2, out.messages
        assert password.encode() not in out.stderr and b"YmFy" not in out.stderr, out.stderr


def test_one_character_password_leaves_the_line_readable(run):
    out = run(env={"API_REGISTRY_ADDR": "ops:1@registry"}, listeners=[agent(replies=[{"status": 403}])])
    failed(out, f'Put "https://ops:***@registry:8501{PATH}": agent answered with status 403')


@pytest.mark.parametrize("at, fill", [(150, "x"), (190, "x"), (199, "x"), (480, "x"), (500, "x"),
                                      # Blanks fold away, so the piece cut at the read bound leads the excerpt.
                                      (480, " ")])
def test_token_echoed_by_the_agent_never_shows_in_part(run, at, fill):
    token = "6f2b9c1e-5d4a-4c3b-9a8f-7e6d5c4b3a21"
    body = fill * at + token + " was refused"
    out = run(env={"API_REGISTRY_TOKEN": token}, listeners=[agent(replies=[{"status": 403, "body": body}])])
    failed_with(out, f'Put "{URL}": agent answered with status 403')
    assert not [f for f in fragments(token) if f in out.stderr.decode()], out.messages[0]


def test_a_fifo_for_the_local_time_zone_holds_nothing(run, tmp_path):
    # The C library would read it at the first log line and wait for good.
    # The FIFO stands at /etc/localtime for the tool alone: the harness's
    # own Python reads the zone too.
    os.mkfifo(tmp_path / "localtime")
    out = run(binds=[(str(tmp_path / "localtime"), "/fifo/localtime")], listeners=[agent()], timeout=10,
              command="/usr/bin/bwrap", args=["--dev-bind", "/", "/", "--ro-bind", "/fifo/localtime", "/etc/localtime",
                                              "--", "/sut/register-service"])
    registered(out)


def test_closed_stderr_pipe_does_not_change_the_status(run):
    # The reader of standard error is gone before the tool writes a line.
    script = ("import os, subprocess\n"
              "r, w = os.pipe(); os.close(r)\n"
              "print(subprocess.run(['/sut/register-service'], stderr=w).returncode)\n")
    for reply, status in (({"status": 200}, b"0"), ({"status": 403}, b"1")):
        out = run(listeners=[agent(replies=[reply])], command="/usr/bin/python3", args=["-c", script])
        assert out.stdout.strip() == status, out.stderr


def test_a_closed_standard_output_is_never_a_file_of_the_tools(run):
    # Started with standard output closed, the tool opens /dev/null there
    # first: otherwise its own files (the template, a socket to the agent)
    # would take descriptor 1, and the service would start without one.
    script = ("import os, subprocess, sys\n"
              "sys.exit(subprocess.run(['/sut/register-service', '--', '/bin/sh', '-c',\n"
              "                         'echo hi; echo \"service: status $?\" >&2'],\n"
              "                        preexec_fn=lambda: os.close(1)).returncode)\n")
    out = run(template=b'{"ID": "web-1", "Name": "web"}', listeners=[agent()], command="/usr/bin/python3",
              args=["-c", script])
    assert out.status == 0 and "service: status 0" in out.stderr.decode(), out.stderr


@pytest.mark.parametrize("env, symlink, message", [
    ({}, ("/dev/zero", "/.app.config"), "read /.app.config: larger than 64 MiB"),
    ({"API_REGISTRY_CLIENT_CERT": "/dev/zero", "API_REGISTRY_CLIENT_KEY": "/pki/client.key"}, None,
     f'Put "{URL}": API_REGISTRY_CLIENT_CERT: read /dev/zero: larger than 1 MiB'),
])
def test_endless_files_are_refused(run, limited, env, symlink, message):
    argv = limited(["/sut/register-service"])
    out = run(template=Template.NO_FILE if symlink else b"{}", symlinks=[symlink] if symlink else [], env=env,
              listeners=[agent()], command=argv[0], args=argv[1:])
    assert out.status == 1
    assert set(out.messages) == {message}


FORGED = "/x\n2026/01/01 00:00:00 Successfully registered"


@pytest.mark.parametrize("env", [
    {"API_REGISTRY_CLIENT_CERT": FORGED, "API_REGISTRY_CLIENT_KEY": "/pki/client.key"},
    {"API_REGISTRY_CLIENT_CERT": "/pki/client.crt", "API_REGISTRY_CLIENT_KEY": FORGED + "\x1b[2K\x07"},
    {"SSL_CERT_FILE": FORGED},
    {"API_REGISTRY_ADDR": "proxied.test", "HTTPS_PROXY": "http://proxy\n2026/01/01 00:00:00 Successfully registered"},
])
def test_line_breaks_in_settings_cannot_forge_log_lines(run, env):
    out = run(env=env, listeners=[agent()])
    failed_with(out, part="\\n2026/01/01 00:00:00 Successfully registered")
    assert not re.search(rb"[\x00-\x09\x0b-\x1f\x7f]", out.stderr)


def test_controls_in_the_agents_answer_stay_escaped(run):
    # Bidirectional overrides would make a terminal show another text.
    body = "bad \u009b31m \u2028 forged\u2029 end \u202eRegistered with status 200\u202c"
    location = "/x\u0085y"
    out = run(listeners=[agent(replies=[{"status": 400, "body": body}])])
    failed(out, f'Put "{URL}": agent answered with status 400: bad \\u009b31m \\u2028 forged\\u2029 end '
                '\\u202eRegistered with status 200\\u202c')
    out = run(listeners=[agent(replies=[{"status": 308, "headers": [["Location", "http://h" + location]]}])])
    assert "\\u0085" in out.messages[0] and "\u0085" not in out.stderr.decode(), out.messages


@pytest.mark.waits_out_a_bound
def test_silent_name_server_is_bounded_by_the_connect_bound(run):
    out = run(env={"API_REGISTRY_ADDR": "nowhere.test"}, dns=Dns(silent=True),
              resolv="options timeout:30 attempts:5\n")
    # libcurl names the time that had passed when it gave up: 30000 ms or a hair more.
    failed_with(out)
    assert re.fullmatch(rf'Put "https://nowhere\.test:8501{re.escape(PATH)}": Resolving timed out after 300\d\d '
                        r"milliseconds", out.messages[0]), out.messages
    assert 29 < out.elapsed < 40


@pytest.mark.parametrize("reply, cause", [
    ({"status": 200, "headers": [["X-Big", "a" * (1 << 20)]]}, "header line longer than libcurl accepts"),
    ({"status": 101, "body": "\x00\x01 another protocol"}, "agent answered with status 101"),
])
def test_answers_libcurl_cannot_take_are_named_plainly(run, reply, cause):
    failed_with(run(listeners=[agent(replies=[reply])]), f'Put "{URL}": ', cause)


def test_a_long_redirect_target_is_cut(run):
    location = "https://other.test:8443/" + "x" * 90000
    out = run(listeners=[agent(replies=[{"status": 308, "headers": [["Location", location]]}])])
    failed_with(out, f'Put "{URL}": after a redirect to "https://other.test:8443/xxx')
    assert '...": ' in out.messages[0] and len(out.messages[0]) < 1000, len(out.messages[0])


@pytest.mark.parametrize("env, char", [
    ({"API_REGISTRY_ADDR": "registry/"}, ("API_REGISTRY_ADDR", "/")),   # would PUT to :443, path /:8501/v1/...
    ({"API_REGISTRY_ADDR": "registry#"}, ("API_REGISTRY_ADDR", "#")),   # would PUT to /
    ({"API_REGISTRY_PORT": "8501/v1/kv/x?"}, ("API_REGISTRY_PORT", "/")),  # would PUT to the key-value store
])
def test_a_setting_that_moves_the_put_sends_nothing(run, env, char):
    out = run(env=env, listeners=[agent(), agent(name="https", port=443)])
    assert out.status == 1 and len(out.messages) == 1, out.messages
    assert out.messages[0].startswith('parse "https://registry') and f'{char[0]} holds a "{char[1]}"' in out.messages[0]
    assert out.requests == []


TOKEN = "6f2b9c1e-5d4a-4c3b-9a8f-7e6d5c4b3a21"


@pytest.mark.parametrize("env, reply", [
    # Cut by the wait for the explanation, not by its byte bound.
    ({"API_REGISTRY_TOKEN": TOKEN}, {"body": f"for token {TOKEN}" + "y" * 26, "stall_body": True}),
    # Echoed as JSON encoders write it.
    ({"API_REGISTRY_TOKEN": '6f2b9c1e"5d4a\\4c3b/9a8f'}, {"body": json.dumps({"error": 'token 6f2b9c1e"5d4a\\4c3b/9a8f'})}),
    ({"API_REGISTRY_TOKEN": "6f2b9c1e&5d4a<4c3b>9a8f"}, {"body": '{"error":"token 6f2b9c1e\\u00265d4a\\u003c4c3b\\u003e9a8f"}'}),
    # Overlapping secrets: a password and a token that share two characters.
    ({"API_REGISTRY_ADDR": "ops:AAAAAAAAXX@registry", "API_REGISTRY_TOKEN": "XXBBBBBBBBCC"},
     {"body": "pw AAAAAAAAXXBBBBBBBBCC"}),
    # Escaping a line separator writes the token's own text.
    ({"API_REGISTRY_TOKEN": "6f2b9c1e\\u2028d4a8"}, {"body": "token 6f2b9c1e\u2028d4a8"}),
])
def test_no_form_of_a_secret_shows(run, env, reply):
    out = run(env=env, listeners=[agent(replies=[{"status": 403, **reply}])])
    failed_with(out, part="agent answered with status 403")
    # The explanation is waited for 2 s at most.
    assert out.elapsed < 5, out.elapsed
    for secret in (env.get("API_REGISTRY_TOKEN"), "AAAAAAAAXX" if "ops:" in env.get("API_REGISTRY_ADDR", "") else None):
        if secret:
            assert not [f for f in fragments(secret) if f in out.stderr.decode()], out.messages[0]


# The forms that the tool itself gives a secret, echoed back by a peer.
@pytest.mark.parametrize("env, body, shown_as", [
    # The Basic credentials of the pair, as they went on the wire.
    ({"API_REGISTRY_ADDR": "ops:S3cretPassw0rd@registry"}, "Authorization: Basic b3BzOlMzY3JldFBhc3N3MHJk",
     "b3BzOlMzY3JldFBhc3N3MHJk"),
    # The password as the URL parser decodes it.
    ({"API_REGISTRY_ADDR": "ops:Pa%24%24w0rd-long@registry"}, "bad password Pa$$w0rd-long", "Pa$$w0rd-long"),
    # The token percent-encoded, in a redirect's query.
    ({"API_REGISTRY_TOKEN": "b64/Tok+en=Secret123"}, "see /login?next=%2Fv1&token=b64%2FTok%2Ben%3DSecret123",
     "b64%2FTok%2Ben%3DSecret123"),
])
def test_every_form_the_tool_gives_a_secret_is_masked(run, env, body, shown_as):
    out = run(env=env, listeners=[agent(replies=[{"status": 403, "body": body}])])
    failed_with(out, part="agent answered with status 403")
    assert shown_as not in out.stderr.decode() and "***" in out.messages[0], out.messages[0]
    if "Authorization" in body:
        assert dict(out.requests[0]["headers"])["Authorization"] == "Basic " + shown_as


def test_a_percent_encoded_token_in_a_refused_redirect_never_shows(run):
    out = run(env={"API_REGISTRY_TOKEN": "b64/Tok+en=Secret123"},
              listeners=[agent(replies=[redirect(302, "http://sso.example/login?next=%2Fv1&token=b64%2FTok%2Ben%3DSecret123")])])
    failed_with(out, part="not an https URL")
    assert "Secret123" not in out.stderr.decode(), out.messages[0]


def test_a_token_that_is_also_the_hosts_name_leaves_the_endpoint_readable(run):
    out = run(env={"API_REGISTRY_TOKEN": "registry"},
              listeners=[agent(replies=[{"status": 403, "body": "token registry refused"}])])
    put_failed(out, "agent answered with status 403: token *** refused")
    # The deregistration's endpoint too.
    out = run(env={"API_REGISTRY_TOKEN": "registry"}, template=b'{"ID": "web-1"}',
              listeners=[agent(replies=[{"status": 403, "body": "token registry refused"}])],
              symlinks=[("register-service", "/sut/deregister-service")], command="/sut/deregister-service")
    put_failed(out, "agent answered with status 403: token *** refused",
               url="https://registry:8501/v1/agent/service/deregister/web-1")


def test_a_document_past_the_bound_is_refused(run, limited):
    # 40 MiB of markers, each filled with a 64-byte host name: over 400 MiB.
    argv = limited(["/sut/register-service"])
    out = run(template=b"__IP__" * ((40 << 20) // 6), hostname="h" * 64, listeners=[agent()],
              command=argv[0], args=argv[1:])
    assert (out.status, out.messages) == (1, ["/.app.config: the document, its markers filled, would be larger than "
                                              "64 MiB"])
    assert out.requests == []


NO_END = "not a regular file, and its content did not end within 10s"


@pytest.mark.waits_out_a_bound
@pytest.mark.parametrize("where, env, messages", [
    ("/.app.config", {}, [f"read /.app.config: {NO_END}"]),
    ("/run/secrets/token", {"API_REGISTRY_TOKEN_FILE": "/run/secrets/token"},
     [f"API_REGISTRY_TOKEN_FILE: read /run/secrets/token: {NO_END}"]),
    ("/run/client.crt", {"API_REGISTRY_CLIENT_CERT": "/run/client.crt", "API_REGISTRY_CLIENT_KEY": "/pki/client.key"},
     [f'Put "{URL}": API_REGISTRY_CLIENT_CERT: read /run/client.crt: {NO_END}'] * 2),
    ("/run/ca.crt", {"SSL_CERT_FILE": "/run/ca.crt"}, [f'Put "{URL}": SSL_CERT_FILE: read /run/ca.crt: {NO_END}'] * 2),
])
def test_a_fifo_without_a_writer_does_not_hang_the_run(run, tmp_path, where, env, messages):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    out = run(template=Template.NO_FILE if where == "/.app.config" else b"{}", binds=[(str(fifo), where)], env=env,
              listeners=[agent()])
    assert (out.status, out.messages) == (1, messages)
    assert 9 < out.elapsed < 20 and out.requests == []


def test_a_hash_link_that_is_no_file_is_refused_before_the_exchange(run, tmp_path, pki):
    certs = tmp_path / "certs"
    shutil.copytree(f"{pki}/store", certs, symlinks=True)
    os.mkfifo(certs / "abcdef01.0")
    out = run(binds=[(str(certs), "/run/certs")], env={"SSL_CERT_DIR": "/run/certs"}, listeners=[agent()])
    failed(out, f'Put "{URL}": read /run/certs/abcdef01.0: not a regular file, as a hash link of SSL_CERT_DIR must be')
    assert out.requests == [] and out.elapsed < 5


def test_a_template_fed_through_a_fifo_is_read_as_it_comes(run, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    generator = "(sleep 0.5; printf '[\"__IP__\"]' > /.app.config) & exec /sut/register-service"
    out = run(template=Template.NO_FILE, binds=[(str(fifo), "/.app.config")], listeners=[agent()],
              command="/bin/sh", args=["-c", generator])
    registered(out)
    assert out.requests[0]["body"] == b'["192.0.2.10"]'
