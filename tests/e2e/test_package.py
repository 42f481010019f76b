# SPDX-License-Identifier: Apache-2.0
"""The .deb that `cpack -G DEB` makes: its fields and files, and the
installed binary making one registration."""
import glob
import os
import subprocess

import pytest

from harness import agent, registered


@pytest.fixture
def deb(request):
    directory = request.config.getoption("--deb-dir")
    if not directory:
        pytest.skip("no --deb-dir given")
    [path] = glob.glob(os.path.join(directory, "register-service_*.deb"))
    return path


def test_package_fields_and_files(deb, request):
    fields = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Architecture", "Depends"],
                            capture_output=True, text=True, check=True).stdout
    assert "Package: register-service" in fields
    # The static build depends on nothing at all.
    depends = fields.split("Depends:")[1] if "Depends:" in fields else ""
    assert ("libc6" in depends) == (not request.config.getoption("--static"))
    # The self-contained build carries its libcurl and OpenSSL inside.
    shared = not request.config.getoption("--self-contained")
    assert ("libcurl4" in depends, "libssl3" in depends) == (shared, shared)
    listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True).stdout
    files = {line.split(" -> ")[0].split()[-1] for line in listing.splitlines()}
    doc = "./usr/share/doc/register-service/"
    assert {"./usr/bin/register-service", "./usr/bin/deregister-service", "./usr/share/man/man1/register-service.1.gz",
            "./usr/share/man/man1/deregister-service.1.gz", doc + "copyright", doc + "changelog.gz", doc + "README.md",
            doc + "examples/app.config", doc + "examples/entrypoint.sh", doc + "examples/register-web.service",
            doc + "examples/register@.service", doc + "examples/pod.yaml",
            doc + "examples/web-supervised.service"} <= files
    # One program under two names: the second is a link, not a copy, and
    # is not counted as one in the size that apt shows before installing.
    assert "./usr/bin/deregister-service -> register-service" in listing
    entries = [line.split() for line in listing.splitlines()]
    files_kib = sum(-(-int(entry[2]) // 1024) for entry in entries if entry[0].startswith("-"))
    installed = int(subprocess.run(["dpkg-deb", "-f", deb, "Installed-Size"], capture_output=True, text=True,
                                   check=True).stdout)
    assert files_kib <= installed <= files_kib + len(entries), (files_kib, installed)


def test_lintian_finds_no_error_or_warning(deb, sanitized):
    out = subprocess.run(["lintian", "--fail-on", "error,warning", "--display-info", deb], capture_output=True,
                         text=True)
    assert out.returncode == 0, out.stdout + out.stderr
    assert not [line for line in out.stdout.splitlines() if line[:2] in ("E:", "W:")], out.stdout
    # Built with the distribution's hardening flags: lintian's informational
    # tags would name any that is missing (bindnow, fortified functions). The
    # sanitizer build brings its own checks instead.
    if not sanitized:
        assert not [line for line in out.stdout.splitlines() if "hardening-" in line], out.stdout


def test_installed_binary_registers(deb, run, tmp_path):
    root = tmp_path / "root"
    for directory in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
        (root / directory).mkdir(parents=True)
    (root / "var/lib/dpkg/status").touch()
    # The scratch root has no package database of its own, so the libraries
    # that the package depends on are the machine's, as the sandbox shows them.
    subprocess.run(["dpkg", "--root", str(root), "--force-depends", "--force-not-root", "-i", deb],
                   check=True, capture_output=True)
    installed = root / "usr" / "bin" / "register-service"
    template = (root / "usr/share/doc/register-service/examples/app.config").read_bytes()
    out = run(binary=str(installed), template=template, listeners=[agent()])
    registered(out)
    assert out.requests[0]["body"] == template.replace(b"__IP__", b"192.0.2.10")
    assert os.readlink(root / "usr" / "bin" / "deregister-service") == "register-service"
    out = run(binary=str(installed), template=template, listeners=[agent()],
              symlinks=[("register-service", "/sut/deregister-service")], command="/sut/deregister-service")
    assert (out.status, out.messages) == (0, ["Successfully deregistered"])
