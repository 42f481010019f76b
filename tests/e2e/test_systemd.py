# SPDX-License-Identifier: Apache-2.0
"""The units under a real systemd: one boot of a volatile copy of the
machine's own root (read-only, a throwaway / and /etc) under systemd-nspawn,
with only a loopback of its own. The units of examples/ are installed with
only their paths changed, beside the agent stand-in as
registry-agent.service, a stand-in web.service, and a unit that Requires=
the supervised one. A driver unit takes each step, notes what systemd says
of the units, and powers the container off; the tests read its notes."""
import fcntl
import json
import os
import shutil
import subprocess
import tempfile
import time

import pytest

from harness import HOSTS, agent

# One boot serves every case: they run on one worker.
pytestmark = pytest.mark.xdist_group("systemd")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")
TEMPLATE = '{"ID": "web-1", "Name": "web", "Address": "__IP__"}'
REGISTER = "/v1/agent/service/register?replace-existing-checks=true"
DEREGISTER = "/v1/agent/service/deregister/web-1"
TOOL = "/opt/register"  # where the tool stands in the container

UNITS = {
    "registry-agent.service": "[Service]\nExecStart=/usr/bin/python3 /e2e/harness/agent.py /case/agent.json\n",
    # Started by a unit that needs the service to be found.
    "after-web.service": "[Unit]\nAfter=web-supervised.service\nRequires=web-supervised.service\n"
                         "[Service]\nType=oneshot\nRemainAfterExit=yes\n"
                         "ExecStart=/bin/sh -c 'date +%%s.%%N > /case/after-web.time'\n",
    # The service that the oneshot pair registers; it ends by its stop signal.
    "web.service": f"[Service]\nExecStart={TOOL}/web --port 8080\nSuccessExitStatus=SIGTERM\n",
}

# The driver: each step, and what systemd says of the unit after it.
DRIVER = r"""
import json, os, subprocess, sys, time, traceback
def failed(*info):
    # The steps' failure, for the test to show.
    open("/case/driver.err", "w").write("".join(traceback.format_exception(*info)))
sys.excepthook = failed
notes = open("/case/steps.jsonl", "a")
def sh(*argv):
    try:
        return subprocess.run(argv, capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        open("/case/timeouts.txt", "a").write(" ".join(argv) + "\n")
        return subprocess.CompletedProcess(argv, -1, "", "")
def note(step, unit, **more):
    shown = sh("systemctl", "show", "-p", "ActiveState", "-p", "Result", "-p", "ExecMainStatus", unit).stdout
    notes.write(json.dumps({"step": step, "time": time.time(), **dict(l.split("=", 1) for l in shown.split()), **more})
                + "\n")
    notes.flush()
def until(unit, *states):
    deadline = time.monotonic() + 30
    while sh("systemctl", "show", "-p", "ActiveState", "--value", unit).stdout.strip() not in states \
            and time.monotonic() < deadline:
        time.sleep(0.05)
def settled(unit):
    until(unit, "inactive", "failed")
def web_starts():
    return sum('"started"' in l for l in open("/case/web.jsonl")) if os.path.exists("/case/web.jsonl") else 0
def web_pid():
    return [json.loads(l) for l in open("/case/web.jsonl")][-1]["pid"]
def mark(text):
    open("/case/marks.jsonl", "a").write(json.dumps({"mark": text, "time": time.time()}) + "\n")
# The machine's root has no network to wait for: nothing waits for one.
for name in ("systemd-networkd-wait-online.service", "ifupdown-wait-online.service"):
    os.symlink("/dev/null", f"/etc/systemd/system/{name}")
for name, text in json.load(open("/case/files.json")).items():
    os.makedirs(os.path.dirname(name), exist_ok=True)
    open(name, "w").write(text)
sh("systemctl", "daemon-reload")
sh("systemctl", "start", "registry-agent.service")
deadline = time.monotonic() + 20
while not os.path.exists("/case/agent.ready") and time.monotonic() < deadline:
    time.sleep(0.02)
mark("supervised")
note("start", "web-supervised.service", started=sh("systemctl", "start", "after-web.service").returncode)
sh("systemctl", "stop", "web-supervised.service")
note("stop", "web-supervised.service")
# The service crashes: the unit fails, and is started again.
mark("crash")
starts = web_starts()
sh("systemctl", "start", "web-supervised.service")
# READY=1 comes once web is started, which may be before web notes it.
deadline = time.monotonic() + 20
while web_starts() == starts and time.monotonic() < deadline:
    time.sleep(0.02)
os.kill(web_pid(), 11)
# Until Restart=on-failure has started the service again.
starts, deadline = web_starts(), time.monotonic() + 30
while web_starts() == starts and time.monotonic() < deadline:
    time.sleep(0.05)
note("crashed", "web-supervised.service")
sh("systemctl", "stop", "web-supervised.service")
# The image's own stop signal, as the unit's comments give it.
mark("quit")
os.makedirs("/run/systemd/system/web-supervised.service.d", exist_ok=True)
open("/run/systemd/system/web-supervised.service.d/quit.conf", "w").write(
    "[Service]\n" + "".join(line[2:] + "\n" for line in open("/etc/systemd/system/web-supervised.service")
                            if line.startswith(("# KillSignal=", '# Environment="API_REGISTRY_STOP_SIGNALS',
                                                "# SuccessExitStatus="))))
sh("systemctl", "daemon-reload")
sh("systemctl", "start", "web-supervised.service")
sh("systemctl", "kill", "--kill-whom=main", "--signal=QUIT", "web-supervised.service")
settled("web-supervised.service")
note("quit", "web-supervised.service")
os.remove("/run/systemd/system/web-supervised.service.d/quit.conf")
sh("systemctl", "daemon-reload")
# The oneshot pair, each enabled as its comments say.
for unit in ("register-web.service", "register@web.service"):
    mark(unit)
    sh("systemctl", "enable", unit)
    sh("systemctl", "start", "web.service")
    until(unit, "active", "failed")
    note("pair-start", unit)
    sh("systemctl", "stop", "web.service")
    settled(unit)
    note("pair-stop", unit)
    sh("systemctl", "disable", unit)
for unit in ("web-supervised.service", "register-web.service", "register@web.service"):
    for priority in ("warning", "info"):
        journal = sh("journalctl", "-q", "-o", "short-unix", "-p", priority, "-u", unit).stdout
        open(f"/case/journal-{unit}-{priority}.txt", "w").write(journal)
"""


def adapted(name):
    """The example unit with only its paths changed."""
    text = open(os.path.join(EXAMPLES, name)).read()
    return text.replace("/usr/bin/register-service", f"{TOOL}/register-service") \
        .replace("/usr/bin/deregister-service", f"{TOOL}/deregister-service").replace("/usr/bin/web", f"{TOOL}/web")


@pytest.fixture(scope="module")
def booted(request, tmp_path_factory, pki, web):
    """One boot for every case: the case directory after the driver ran."""
    if shutil.which("systemd-nspawn") is None:
        pytest.fail("systemd-nspawn is not installed: scripts/install-deps test installs systemd-container")
    from harness import sandbox
    case = tmp_path_factory.mktemp("systemd")
    tool = case / "tool"
    tool.mkdir()
    # The tool under both its names (the name chooses the command), and the service.
    binary = os.path.abspath(request.config.getoption("--binary"))
    binds = {target: source for name in ("register-service", "deregister-service")
             for source, target in sandbox._tool_files(binary, f"{TOOL}/{name}")}
    binds[f"{TOOL}/web"] = web
    binds = [f"--bind-ro={os.path.realpath(source)}:{target}" for target, source in binds.items()]
    files = {"/etc/hosts": HOSTS, "/etc/register-service/web.json": TEMPLATE, "/.app.config": TEMPLATE}
    for name in ("web-supervised.service", "register-web.service", "register@.service"):
        files[f"/etc/systemd/system/{name}"] = adapted(name)
    for name, text in UNITS.items():
        files[f"/etc/systemd/system/{name}"] = text
    (case / "files.json").write_text(json.dumps(files))
    listener = agent(registry=True)
    (case / "agent.json").write_text(json.dumps({"record": "/case/records.jsonl", "ready": "/case/agent.ready",
                                                 "listeners": [listener]}))
    # However the driver ends, the container powers off.
    (case / "driver.service").write_text("[Unit]\nAfter=multi-user.target\n[Service]\nType=oneshot\n"
                                         "ExecStart=/usr/bin/python3 /case/driver.py\nTimeoutStartSec=150\n"
                                         "ExecStopPost=/usr/bin/systemctl poweroff --no-block\n")
    (case / "driver.py").write_text(DRIVER)
    wants = case / "wants"
    wants.mkdir()
    (wants / "driver.service").symlink_to("../driver.service")
    argv = ["systemd-nspawn", "--quiet", "--register=no", "--keep-unit", "--volatile=yes", "--directory=/",
            f"--machine=register-test-{os.getpid()}",
            "--private-network", "--hostname=web-1", f"--bind={case}:/case",
            f"--bind-ro={case / 'driver.service'}:/etc/systemd/system/driver.service",
            f"--bind-ro={wants}:/etc/systemd/system/multi-user.target.wants",
            f"--bind-ro={os.path.join(pki, 'store')}:/etc/ssl/certs", f"--bind-ro={pki}:/pki",
            f"--bind-ro={os.path.join(os.path.dirname(__file__), 'harness')}:/e2e/harness",
            *binds, "--boot", "systemd.firstboot=off"]
    # A root with no cgroup hierarchy mounted (a fresh machine's bare root)
    # gives the container's systemd the unified one, mounted in a mount
    # namespace of the test's own.
    if not os.path.ismount("/sys/fs/cgroup"):
        argv = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount -t cgroup2 cgroup2 /sys/fs/cgroup && exec "$@"', "nspawn", *argv]
    log = open(case / "boot.log", "wb")
    # With --keep-unit the container's systemd takes the caller's cgroup as
    # its own: two at once would manage, and stop, each other's units. One
    # boot at a time on the machine, whichever worker or run starts it.
    with open(os.path.join(tempfile.gettempdir(), "register-service-systemd.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        container = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            status = container.wait(timeout=240)
        except subprocess.TimeoutExpired:
            # A second TERM makes nspawn end the container at once.
            container.terminate()
            time.sleep(1)
            container.terminate()
            status = container.wait(timeout=30)
    boot = open(case / "boot.log", errors="replace").read()
    said = "".join(open(case / name).read() for name in ("driver.err", "timeouts.txt") if (case / name).exists())
    if not (case / "steps.jsonl").exists() or said:
        pytest.fail(f"the steps under systemd-nspawn failed (status {status}): {said}\n{boot[-3000:]}")
    return case


def read(case, name):
    return [json.loads(line) for line in open(case / name)] if (case / name).exists() else []


def between(entries, marks, start):
    """The entries (with a time) between the driver's mark `start` and the next."""
    at = {m["mark"]: m["time"] for m in marks}
    later = [m["time"] for m in marks if m["time"] > at[start]]
    until = min(later) if later else float("inf")
    return [e for e in entries if at[start] <= e["time"] < until]


def journal(case, unit, priority):
    """The unit's journal at `priority` and above: each line's time, who
    wrote it (systemd, or the tool) and its message."""
    out = []
    for line in open(case / f"journal-{unit}-{priority}.txt").read().splitlines():
        stamp, _, rest = line.split(" ", 2)
        who, message = rest.split(": ", 1)
        out.append({"time": float(stamp), "who": who.split("[")[0], "message": message})
    return out


def systemd_says(case, marks, unit, mark):
    """What systemd itself logged of `unit` after the mark."""
    return [e["message"] for e in between(journal(case, unit, "info"), marks, mark) if e["who"] == "systemd"]


def test_the_unit_is_ready_once_registered_and_stops_inactive_not_failed(booted):
    steps = {s["step"]: s for s in read(booted, "steps.jsonl")}
    records, marks, web = read(booted, "records.jsonl"), read(booted, "marks.jsonl"), read(booted, "web.jsonl")
    [registration, deregistration] = [r for r in between(records, marks, "supervised")
                                      if r["target"] in (REGISTER, DEREGISTER)]
    assert registration["target"] == REGISTER and deregistration["target"] == DEREGISTER
    # Type=notify: the dependent unit starts only after the registration,
    # and the service, had started.
    dependent = float(open(booted / "after-web.time").read())
    assert steps["start"]["started"] == 0 and registration["time"] < web[0]["time"] < dependent
    # systemctl stop: the deregistration first, and a clean stop.
    [signalled] = [w for w in web if w["event"] == "signal" and w["time"] < steps["stop"]["time"]]
    assert deregistration["time"] < signalled["time"] and signalled["signal"] == 15
    assert steps["stop"]["ActiveState"] == "inactive", steps["stop"]
    said = systemd_says(booted, marks, "web-supervised.service", "supervised")
    assert "web-supervised.service: Deactivated successfully." in said and not any("Failed" in m for m in said), said


def test_systemctl_kill_quit_deregisters_first_and_stops_clean(booted):
    steps = {s["step"]: s for s in read(booted, "steps.jsonl")}
    records, marks, web = read(booted, "records.jsonl"), read(booted, "marks.jsonl"), read(booted, "web.jsonl")
    [deregistration] = [r for r in between(records, marks, "quit") if r["target"] == DEREGISTER]
    [signalled] = [w for w in between(web, marks, "quit") if w["event"] == "signal"]
    assert signalled["signal"] == 3
    assert deregistration["time"] < signalled["time"]
    assert steps["quit"]["ActiveState"] == "inactive", steps["quit"]
    said = systemd_says(booted, marks, "web-supervised.service", "quit")
    assert "web-supervised.service: Deactivated successfully." in said and not any("Failed" in m for m in said), said


def test_the_journal_takes_the_priorities(booted):
    # A crash of the service is a warning, and so above -p warning; the
    # supervisor's steps are info, and below it.
    tools = lambda priority: [e["message"] for e in journal(booted, "web-supervised.service", priority)
                              if e["who"] == "register-service"]
    warnings, everything = tools("warning"), tools("info")
    assert warnings == ["The service was ended by SIGSEGV"], warnings
    assert "Successfully registered" in everything and "Received SIGTERM: deregistering before the service stops" \
        in everything
    assert not any(line.startswith("<") for line in everything)  # the prefix is read, not shown
    # The crash fails the unit, which Restart=on-failure starts again.
    marks = read(booted, "marks.jsonl")
    said = systemd_says(booted, marks, "web-supervised.service", "crash")
    assert "web-supervised.service: Failed with result 'exit-code'." in said, said
    steps = {s["step"]: s for s in read(booted, "steps.jsonl")}
    assert steps["crashed"]["ActiveState"] in ("active", "activating"), steps["crashed"]


@pytest.mark.parametrize("unit", ["register-web.service", "register@web.service"])
def test_the_oneshot_pair_registers_after_the_service_and_deregisters_before_it_stops(booted, unit):
    steps = [s for s in read(booted, "steps.jsonl") if s["step"].startswith("pair-")]
    records, marks, web = read(booted, "records.jsonl"), read(booted, "marks.jsonl"), read(booted, "web.jsonl")
    start, stop = steps[0:2] if unit == "register-web.service" else steps[2:4]
    assert (start["ActiveState"], stop["ActiveState"]) == ("active", "inactive"), steps
    said = systemd_says(booted, marks, unit, unit)
    assert f"{unit}: Deactivated successfully." in said and not any("Failed" in m for m in said), said
    sent = [r for r in between(records, marks, unit) if r["target"] in (REGISTER, DEREGISTER)]
    assert [r["target"] for r in sent] == [REGISTER, DEREGISTER]
    started, signalled = between(web, marks, unit)
    assert (started["event"], signalled["event"], signalled["signal"]) == ("started", "signal", 15)
    assert started["time"] < sent[0]["time"] and sent[1]["time"] < signalled["time"]
    assert [e["message"] for e in journal(booted, unit, "info") if e["who"].endswith("register-service")] == [
        "Successfully registered", "Successfully deregistered"]
