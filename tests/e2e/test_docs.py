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


def tool_sources():
    """The tool's C++ sources, every folder's, as one text."""
    return "".join(open(os.path.join(folder, name), encoding="utf-8").read()
                   for folder, _, names in os.walk(os.path.join(ROOT, "deploy", "bin"))
                   for name in sorted(names) if name.endswith(".cpp"))


@pytest.mark.parametrize("page", MAN_PAGES)
def test_manual_page_renders_without_warnings(page):
    lint = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", page], capture_output=True, text=True)
    assert (lint.returncode, lint.stdout, lint.stderr) == (0, "", "")
    groff = subprocess.run(["groff", "-man", "-ww", "-z", page], capture_output=True, text=True)
    assert (groff.returncode, groff.stderr) == (0, "")


def test_every_variable_the_tool_reads_is_documented():
    sources = tool_sources()
    # TZ is the C library's own, only looked at to keep its zone file from holding the run.
    variables = set(re.findall(r'env\("([A-Za-z_]+)"', sources)) - {"TZ"}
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
                      r"fetch-debian-source|fetch-debian-sysroot)$")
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
# It signals once the service has said it started, or after sys.argv[3]
# seconds when that is given; SIGINT is restored to its default first, in case
# the test runner was started with it ignored.
RUNTIME = """
import os, signal, subprocess, sys, time
signal.signal(signal.SIGINT, signal.SIG_DFL)
entrypoint = subprocess.Popen(["/examples/entrypoint.sh", "/bin/sh", "-c", sys.argv[2]])
deadline = time.monotonic() + (float(sys.argv[3]) if len(sys.argv) > 3 else 30)
while time.monotonic() < deadline and entrypoint.poll() is None:
    if len(sys.argv) <= 3 and os.path.exists("/tmp/service.started"):
        break
    time.sleep(0.02)
entrypoint.send_signal(getattr(signal, "SIG" + sys.argv[1]))
sys.exit(entrypoint.wait())
"""


@pytest.mark.parametrize("signal", ["TERM", "INT"])
def test_container_entrypoint_deregisters_before_the_service_stops(run, signal):
    # Deregistered first, so that no new traffic reaches an instance that is
    # stopping; then the service gets TERM, and its status comes through.
    service = (f"trap '{SAY} got TERM\" >&2; exit 3' TERM; {SAY} started\" >&2; touch /tmp/service.started; "
               "while :; do sleep 0.05; done")
    out = run(template=TEMPLATE, listeners=[agent()], command="/usr/bin/python3",
              args=["-c", RUNTIME, signal, service], **ENTRYPOINT)
    assert (out.status, out.messages) == (3, ["Successfully registered", "service started",
                                              "Successfully deregistered", "service got TERM"])
    assert [r["target"] for r in out.requests][1:] == ["/v1/agent/service/deregister/web-1"]


def test_container_entrypoint_abandons_a_registration_stopped_midway(run):
    # The agent is not up yet and the wait is long: a TERM during the
    # registration ends it, undoes it, and the service never starts.
    service = f'{SAY} started" >&2'
    out = run(template=TEMPLATE, listeners=[agent(start_after=60)], command="/usr/bin/python3",
              args=["-c", RUNTIME, "TERM", service, "1.5"],
              **{**ENTRYPOINT, "env": {**ENTRYPOINT["env"], "API_REGISTRY_WAIT": "2m",
                                       "API_REGISTRY_STOP_TIMEOUT": "1s"}})
    assert out.status == 143 and "service started" not in out.stderr.decode()
    assert out.elapsed < 6, out.elapsed


def test_container_entrypoint_stop_is_bounded_when_the_agent_is_gone(run):
    # A long wait for the registration; at the stop the agent stalls, and the
    # service still gets its TERM within the stop's bound, well inside a
    # runtime's 10 s.
    service = (f"trap '{SAY} got TERM\" >&2; exit 3' TERM; {SAY} started\" >&2; touch /tmp/service.started; "
               "while :; do sleep 0.05; done")
    out = run(template=TEMPLATE, listeners=[agent(replies=[{"status": 200}, {"stall": True}])],
              command="/usr/bin/python3", args=["-c", RUNTIME, "TERM", service],
              **{**ENTRYPOINT, "env": {**ENTRYPOINT["env"], "API_REGISTRY_WAIT": "2m",
                                       "API_REGISTRY_STOP_TIMEOUT": "2s"}})
    assert out.status == 3 and out.messages[-1] == "service got TERM" and out.elapsed < 8, out.messages


def test_container_entrypoint_leaves_the_service_unstarted_when_refused(run):
    out = run(template=TEMPLATE, listeners=[agent(replies=[{"status": 403}])], command="/examples/entrypoint.sh",
              args=["/bin/sh", "-c", f'{SAY} started" >&2'], **ENTRYPOINT)
    assert out.status == 1 and "service started" not in out.stderr.decode()
    assert len(out.requests) == 1


@pytest.mark.parametrize("unit, verified", [("register-web.service", "register-web.service"),
                                             ("register@.service", "register@web.service"),
                                             ("web-supervised.service", "web-supervised.service")])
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
    web, = pod["spec"]["containers"]
    # The supervisor is the container's command; the service follows "--".
    assert web["command"][:2] == ["/usr/bin/register-service", "--"]
    sources = tool_sources()
    read_by_the_tools = set(re.findall(r'env\("([A-Za-z_]+)"', sources))
    env = {variable["name"]: variable for variable in web["env"]}
    assert set(env) - read_by_the_tools == set()
    # The files that it names are mounted: the template, the token and the CA.
    for variable in ("API_REGISTRY_TEMPLATE", "API_REGISTRY_TOKEN_FILE", "SSL_CERT_FILE"):
        assert any(env[variable]["value"].startswith(m["mountPath"] + "/") for m in web["volumeMounts"]), variable
    assert env["API_REGISTRY_IP_FROM"]["valueFrom"]["fieldRef"]["fieldPath"] == "status.podIP"
    # The stop is planned inside the grace period, given as its deadline;
    # the drain and the default stop timeout leave the service its grace.
    seconds = lambda text: float(text.rstrip("s"))
    grace_period = pod["spec"]["terminationGracePeriodSeconds"]
    assert seconds(env["API_REGISTRY_STOP_DEADLINE"]["value"]) == grace_period
    assert seconds(env["API_REGISTRY_DRAIN"]["value"]) + 5 + seconds(env["API_REGISTRY_STOP_GRACE"]["value"]) < \
        grace_period


def test_help_names_every_setting(run):
    sources = tool_sources()
    # The agent's own client's variables are only noticed, never read.
    settings = {v for v in re.findall(r'env\("([A-Za-z_]+)"', sources) if not v.startswith("CONSUL_")} - {"TZ"}
    for name in ({}, {"symlinks": [("register-service", "/sut/deregister-service")],
                      "command": "/sut/deregister-service"}):
        out = run(args=["--help"], **name)
        assert out.status == 0
        assert [v for v in sorted(settings) if v not in out.stdout.decode()] == []
    for page in MAN_PAGES:
        text = open(page).read().replace("\\-", "-").replace("\\_", "_")
        assert [v for v in sorted(settings) if v not in text] == [], page


def test_the_layout_table_goes_down_the_road():
    # The README's claim: each unit includes only units listed below it, and
    # so each folder only its own and the folders below it.
    units = {}
    directory = os.path.join(ROOT, "deploy", "bin")
    for folder, _, names in os.walk(directory):
        for name in names:
            if name.endswith((".cpp", ".h")):
                unit = os.path.relpath(os.path.join(folder, name), directory).rsplit(".", 1)[0]
                included = set(re.findall(r'#include "([a-z_/]+)\.h"', open(os.path.join(folder, name)).read()))
                units.setdefault(unit, set()).update(included - {unit, "build_config"})
    readme = read("README.md")
    table = readme[readme.index("## Layout"):readme.index("| `cmake/` |")]
    order = [re.sub(r"\.(\*|cpp|h)$", "", m) for m in re.findall(r"`deploy/bin/([a-z_/]+\.(?:\*|cpp|h))`", table)]
    place = {unit: index for index, unit in enumerate(order)}
    assert sorted(set(units) - set(place)) == []
    assert [(u, d) for u, ds in units.items() for d in ds if place[d] <= place[u]] == []
    # A folder's units stand together in the table: its place is theirs.
    folders = [os.path.dirname(unit) for unit in order]
    runs = [folder for index, folder in enumerate(folders) if index == 0 or folder != folders[index - 1]]
    assert len(runs) == len(set(runs)), runs


def test_the_units_name_the_packages_paths():
    # The README says which paths the units assume: the package's.
    readme = read("README.md")
    assert "The units assume the package's paths, `/usr/bin/register-service`" in readme
    for unit in ("register-web.service", "register@.service", "web-supervised.service"):
        commands = re.findall(r"^Exec\w+=(\S+)", read("examples", unit), re.M)
        assert commands and set(commands) <= {"/usr/bin/register-service", "/usr/bin/deregister-service"}, unit


def test_the_readme_names_the_package_labels_tests():
    labelled = set(re.findall(r"set_tests_properties\((\w+) PROPERTIES[^)]*LABELS package\)",
                              read("tests", "CMakeLists.txt")))
    line = next(line for line in read("README.md").splitlines() if line.startswith("- `package` ("))
    named = set(re.findall(r"`(\w+)`", line.split(")")[0]))
    assert labelled == named, (labelled, named)


def test_the_readmes_unit_is_the_examples():
    # The README's first screen shows the supervised unit's lines: each is the example's own.
    block = re.search(r"```ini\n(.*?)```", read("README.md"), re.S).group(1).splitlines()
    unit = read("examples", "web-supervised.service").splitlines()
    assert block and [line for line in block if line not in unit] == []
