# SPDX-License-Identifier: Apache-2.0
"""What a user reads and copies: the manual page, the README and the
examples, checked against the tool itself."""
import os
import re
import shutil
import subprocess

import pytest

from harness import agent

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAN_PAGE = os.path.join(ROOT, "doc", "register-service.1")
EXAMPLES = os.path.join(ROOT, "examples")


def read(*path):
    return open(os.path.join(ROOT, *path), encoding="utf-8").read()


def test_manual_page_renders_without_warnings():
    lint = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", MAN_PAGE], capture_output=True, text=True)
    assert (lint.returncode, lint.stdout, lint.stderr) == (0, "", "")
    groff = subprocess.run(["groff", "-man", "-ww", "-z", MAN_PAGE], capture_output=True, text=True)
    assert (groff.returncode, groff.stderr) == (0, "")


def test_every_variable_the_tool_reads_is_documented():
    sources = "".join(read("deploy", "bin", name) for name in os.listdir(os.path.join(ROOT, "deploy", "bin"))
                      if name.endswith(".cpp"))
    variables = set(re.findall(r'env\("([A-Za-z_]+)"', sources))
    assert {"API_REGISTRY_ADDR", "HTTPS_PROXY", "SSL_CERT_FILE"} <= variables
    man = read("doc", "register-service.1").replace("\\-", "-").replace("\\_", "_")
    readme = read("README.md")
    assert [v for v in sorted(variables) if v not in man] == []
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


@pytest.mark.parametrize("replies, status, logged", [
    ([{"status": 200}], 0, ["Successfully registered", "service started"]),
    ([{"status": 403}], 1, None),  # the service does not start unregistered
])
def test_container_entrypoint_registers_then_becomes_the_service(run, replies, status, logged):
    out = run(template=b'{"Name":"web","Address":"__IP__"}', listeners=[agent(replies=replies)],
              binds=[(EXAMPLES, "/examples")], env={"PATH": "/sut:/usr/bin:/bin"},
              command="/examples/entrypoint.sh",
              args=["/bin/sh", "-c", 'echo "$(date "+%Y/%m/%d %H:%M:%S") service started" >&2; exit 7'])
    assert out.requests[0]["body"] == b'{"Name":"web","Address":"192.0.2.10"}'
    if logged:
        assert (out.status, out.messages) == (7, logged)  # exec: the service's own status
    else:
        assert out.status == status and "service started" not in out.stderr.decode()


def test_systemd_unit_verifies(request, tmp_path):
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze is not installed")
    binary = os.path.abspath(request.config.getoption("--binary"))
    unit = open(os.path.join(EXAMPLES, "register-web.service")).read()
    (tmp_path / "register-web.service").write_text(unit.replace("/usr/bin/register-service", binary))
    (tmp_path / "web.service").write_text("[Unit]\nDescription=web\n[Service]\nExecStart=/bin/sleep infinity\n")
    (tmp_path / "man" / "man1").mkdir(parents=True)
    shutil.copy(MAN_PAGE, tmp_path / "man" / "man1")
    # The unit names the manual page, which is looked up in the copy above.
    out = subprocess.run(["bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/run",
                          "--tmpfs", "/tmp", "--ro-bind", str(tmp_path), str(tmp_path), "--ro-bind", binary, binary, "--unshare-net", "--setenv", "MANPATH", str(tmp_path / "man"), "systemd-analyze", "verify",
                          str(tmp_path / "register-web.service"), str(tmp_path / "web.service")],
                         capture_output=True, text=True)
    assert (out.returncode, out.stderr) == (0, ""), out.stderr
