# SPDX-License-Identifier: Apache-2.0
"""What a user reads and copies: the manual page, the README and the
examples, checked against the tool itself."""
import os
import re
import shutil
import subprocess

import pytest
import yaml

from harness import agent

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAN_PAGES = [os.path.join(ROOT, "doc", f"{name}.1") for name in ("register-service", "deregister-service")]
EXAMPLES = os.path.join(ROOT, "examples")


def read(*path):
    return open(os.path.join(ROOT, *path), encoding="utf-8").read()


@pytest.mark.parametrize("page", MAN_PAGES)
def test_manual_page_renders_without_warnings(page):
    lint = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", page], capture_output=True, text=True)
    assert (lint.returncode, lint.stdout, lint.stderr) == (0, "", "")
    groff = subprocess.run(["groff", "-man", "-ww", "-z", page], capture_output=True, text=True)
    assert (groff.returncode, groff.stderr) == (0, "")


def test_every_variable_the_tool_reads_is_documented():
    sources = "".join(read("deploy", "bin", name) for name in os.listdir(os.path.join(ROOT, "deploy", "bin"))
                      if name.endswith(".cpp"))
    variables = set(re.findall(r'env\("([A-Za-z_]+)"', sources))
    assert {"API_REGISTRY_ADDR", "HTTPS_PROXY", "SSL_CERT_FILE"} <= variables
    readme = read("README.md")
    for page in ("register-service.1", "deregister-service.1"):
        man = read("doc", page).replace("\\-", "-").replace("\\_", "_")
        assert [v for v in sorted(variables) if v not in man] == [], page
    assert [v for v in sorted(variables) if f"`{v}`" not in readme] == []


def test_every_source_file_carries_the_license():
    tracked = subprocess.run(["git", "-C", ROOT, "ls-files"], capture_output=True, text=True)
    if tracked.returncode != 0:
        pytest.skip("not a git checkout")
    code = re.compile(r"\.(cpp|h|c|py|cmake|sh|service|1)$|(^|/)(CMakeLists\.txt|run|demo|test|install-deps|"
                      r"fetch-debian-source)$")
    unlicensed = [path for path in tracked.stdout.split() if code.search(path)
                  and "SPDX-License-Identifier: Apache-2.0" not in "".join(open(os.path.join(ROOT, path)).readlines()[:3])]
    assert unlicensed == []
    assert "Apache License" in read("LICENSE") and "Version 2.0" in read("LICENSE")


SAY = 'echo "$(date "+%Y/%m/%d %H:%M:%S") service'
ENTRYPOINT = {"binds": [(EXAMPLES, "/examples")], "env": {"PATH": "/sut:/usr/bin:/bin"},
              "symlinks": [("register-service", "/sut/deregister-service")]}
TEMPLATE = b'{"ID": "web-1", "Name": "web", "Address": "__IP__"}'


def test_container_entrypoint_deregisters_when_the_service_ends(run):
    out = run(template=TEMPLATE, listeners=[agent()], command="/examples/entrypoint.sh",
              args=["/bin/sh", "-c", f'{SAY} started" >&2; exit 7'], **ENTRYPOINT)
    assert (out.status, out.messages) == (7, ["Successfully registered", "service started",
                                              "Successfully deregistered"])
    assert [r["target"] for r in out.requests] == [
        "/v1/agent/service/register?replace-existing-checks=true", "/v1/agent/service/deregister/web-1"]
    assert out.requests[0]["body"] == b'{"ID": "web-1", "Name": "web", "Address": "192.0.2.10"}'


# The container runtime: starts the entrypoint with no signal ignored, stops it
# with a signal once the service runs, and ends with the entrypoint's status.
RUNTIME = """
import signal, subprocess, sys, time
entrypoint = subprocess.Popen(["/examples/entrypoint.sh", "/bin/sh", "-c", sys.argv[2]])
time.sleep(1.5)
entrypoint.send_signal(getattr(signal, "SIG" + sys.argv[1]))
sys.exit(entrypoint.wait())
"""


@pytest.mark.parametrize("signal", ["TERM", "INT"])
def test_container_entrypoint_deregisters_before_the_service_stops(run, signal):
    # Deregistered first, so that no new traffic reaches an instance that is
    # stopping; then the service gets TERM, and its status comes through.
    service = f"trap '{SAY} got TERM\" >&2; exit 3' TERM; {SAY} started\" >&2; while :; do sleep 0.05; done"
    out = run(template=TEMPLATE, listeners=[agent()], command="/usr/bin/python3",
              args=["-c", RUNTIME, signal, service], **ENTRYPOINT)
    assert (out.status, out.messages) == (3, ["Successfully registered", "service started",
                                              "Successfully deregistered", "service got TERM"])
    assert [r["target"] for r in out.requests][1:] == ["/v1/agent/service/deregister/web-1"]


def test_container_entrypoint_leaves_the_service_unstarted_when_refused(run):
    out = run(template=TEMPLATE, listeners=[agent(replies=[{"status": 403}])], command="/examples/entrypoint.sh",
              args=["/bin/sh", "-c", f'{SAY} started" >&2'], **ENTRYPOINT)
    assert out.status == 1 and "service started" not in out.stderr.decode()
    assert len(out.requests) == 1


@pytest.mark.parametrize("unit, verified", [("register-web.service", "register-web.service"),
                                             ("register@.service", "register@web.service")])
def test_systemd_units_verify(request, tmp_path, unit, verified):
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze is not installed")
    binary = os.path.abspath(request.config.getoption("--binary"))
    (tmp_path / "deregister-service").symlink_to(binary)
    text = open(os.path.join(EXAMPLES, unit)).read()
    text = text.replace("/usr/bin/register-service", binary)
    text = text.replace("/usr/bin/deregister-service", str(tmp_path / "deregister-service"))
    (tmp_path / unit).write_text(text)
    for peer in ("web.service", "registry-agent.service"):
        (tmp_path / peer).write_text(f"[Unit]\nDescription={peer}\n[Service]\nExecStart=/bin/sleep infinity\n")
    (tmp_path / "man" / "man1").mkdir(parents=True)
    for page in MAN_PAGES:
        shutil.copy(page, tmp_path / "man" / "man1")
    # The unit names the manual pages, which are looked up in the copy above.
    out = subprocess.run(["bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/run",
                          "--tmpfs", "/tmp", "--ro-bind", str(tmp_path), str(tmp_path), "--ro-bind", binary, binary,
                          "--unshare-net", "--setenv", "MANPATH", str(tmp_path / "man"), "systemd-analyze", "verify",
                          str(tmp_path / verified), str(tmp_path / "web.service"),
                          str(tmp_path / "registry-agent.service")],
                         capture_output=True, text=True)
    assert (out.returncode, out.stderr) == (0, ""), out.stderr


def test_pod_manifest_sets_only_variables_the_tools_read():
    [pod] = yaml.safe_load_all(open(os.path.join(EXAMPLES, "pod.yaml")))
    register, = pod["spec"]["initContainers"]
    web, = pod["spec"]["containers"]
    assert register["command"] == ["register-service"]
    assert web["lifecycle"]["preStop"]["exec"]["command"] == ["deregister-service"]
    sources = "".join(read("deploy", "bin", name) for name in os.listdir(os.path.join(ROOT, "deploy", "bin"))
                      if name.endswith(".cpp"))
    read_by_the_tools = set(re.findall(r'env\("([A-Za-z_]+)"', sources))
    for container in (register, web):
        names = {variable["name"] for variable in container["env"]}
        assert names - read_by_the_tools == set(), container["name"]
        assert {m["mountPath"] for m in container["volumeMounts"]} >= {"/.app.config"}
    ip_from = {v["name"]: v for v in web["env"]}["API_REGISTRY_IP_FROM"]
    assert ip_from["valueFrom"]["fieldRef"]["fieldPath"] == "status.podIP"
