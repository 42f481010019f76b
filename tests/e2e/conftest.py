# SPDX-License-Identifier: Apache-2.0
import itertools
import json
import os
import shutil
import subprocess
import tempfile

import pytest

from harness import pki as pki_module
from harness import sandbox
from harness.case import split


def pytest_addoption(parser):
    parser.addoption("--binary", required=True, help="the register-service executable under test")
    parser.addoption("--deb-dir", help="where cpack put the .deb")
    parser.addoption("--self-contained", action="store_true", help="the binary is the self-contained build")
    parser.addoption("--static", action="store_true", help="the binary is the static build (no loader, no libc)")
    parser.addoption("--emulator", help="a user-mode emulator that runs the binary, a build for another machine")


def pytest_configure(config):
    config.addinivalue_line("markers", "waits_out_a_bound: the case waits out one of the tool's compiled-in bounds")
    # Each worker builds its own stand-in, which execs the emulator on the
    # binary (no binfmt registration: the kernel is left as it is).
    emulator = config.getoption("--emulator")
    if emulator:
        work = tempfile.mkdtemp(prefix="emulated-")
        stand_in = os.path.join(work, "register-service")
        subprocess.run(["cc", "-O2", "-static", "-o", stand_in, os.path.join(os.path.dirname(__file__), "harness",
                                                                           "emulated.c")], check=True)
        sandbox.emulation = (stand_in, shutil.which(emulator) or emulator)


def pytest_collection_modifyitems(config, items):
    # The cases that wait out a compiled-in bound (up to 60 s) go first, so
    # that the suite does not end on them. The workers start on consecutive
    # chunks of the collection (a quarter of each one's share), so each of
    # these heads a chunk of its own rather than queueing behind another.
    slow = [item for item in items if item.get_closest_marker("waits_out_a_bound")]
    rest = [item for item in items if not item.get_closest_marker("waits_out_a_bound")]
    workers = getattr(config, "workerinput", {}).get("workercount", 1)
    chunk = max(2, len(items) // workers // 4)
    ordered = []
    for item in slow:
        ordered.append(item)
        ordered.extend(rest[:chunk - 1])
        del rest[:chunk - 1]
    items[:] = ordered + rest


@pytest.fixture(scope="session")
def emulated(request):
    """Whether the binary runs under a user-mode emulator (a build for
    another machine)."""
    return bool(request.config.getoption("--emulator"))


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    directory = str(tmp_path_factory.mktemp("pki"))
    pki_module.main(directory)
    return directory


@pytest.fixture
def run(request, tmp_path, pki):
    """Runs the tool once in a fresh sandbox. The keyword arguments are the
    fields of harness.Sandbox, Peers and Case; `binary` outside the sandbox
    may replace the one under test."""
    under_test = request.config.getoption("--binary")
    count = itertools.count()

    def runner(binary=None, **fields):
        return sandbox.run(str(tmp_path / f"run{next(count)}"), binary or under_test, pki, *split(**fields))

    return runner


@pytest.fixture(scope="session")
def web(tmp_path_factory):
    """The static service stand-in."""
    binary = str(tmp_path_factory.mktemp("web") / "web")
    subprocess.run(["cc", "-O2", "-static", "-o", binary, os.path.join(os.path.dirname(__file__), "harness", "web.c")],
                   check=True)
    return binary


@pytest.fixture(scope="session")
def agent_decode(tmp_path_factory):
    """Which service a document names, as the agent's own decoder (Go's
    encoding/json) reads it: a dict of ID, Name, Namespace and Partition, or
    None where the agent refuses the document."""
    work = tmp_path_factory.mktemp("decoder")
    binary = work / "agent_decode"
    env = {**os.environ, "GOCACHE": str(work / "cache"), "GOPATH": str(work / "gopath"), "GO111MODULE": "off"}
    subprocess.run(["go", "build", "-o", str(binary), os.path.join(os.path.dirname(__file__), "decoder",
                                                                    "agent_decode.go")],
                   check=True, env=env, capture_output=True)

    def decode(document):
        done = subprocess.run([str(binary)], input=document, capture_output=True)
        return json.loads(done.stdout) if done.returncode == 0 else None

    return decode


@pytest.fixture(scope="session")
def sanitized(request):
    """Whether the binary under test is the AddressSanitizer build, whose
    memory and flags are no measure of the tool's own."""
    ldd = subprocess.run(["ldd", request.config.getoption("--binary")], capture_output=True, text=True).stdout
    return "libasan" in ldd


@pytest.fixture
def limited(sanitized):
    """argv under an address-space limit (1 GiB unless told), so that a
    regression cannot take the machine's memory; none under AddressSanitizer,
    which reserves far more address space than it uses."""
    def limit(argv, address_space=1 << 30):
        return argv if sanitized else ["/usr/bin/prlimit", f"--as={address_space}", "--", *argv]

    return limit
