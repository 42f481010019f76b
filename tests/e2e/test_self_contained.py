# SPDX-License-Identifier: Apache-2.0
"""The self-contained build (glibc its only shared library) and the static
build (no shared library, no loader): each registers, deregisters and
supervises from a root that holds next to nothing, and what the ordinary
build does through the system (the host name, /etc/hosts and DNS, the trust
store, the local time, the interfaces) holds there too."""
import os
import re
import shutil
import subprocess
import time

import pytest

from harness import Dns, agent, registered

TEMPLATE = b'{"ID": "web-__IP__", "Name": "web", "Address": "__IP__"}'
REGISTERED_BODY = b'{"ID": "web-192.0.2.10", "Name": "web", "Address": "192.0.2.10"}'


@pytest.fixture
def build(request):
    """"static" or "self-contained", for the builds that carry their libraries."""
    if request.config.getoption("--static"):
        return "static"
    if request.config.getoption("--self-contained"):
        return "self-contained"
    pytest.skip("neither the self-contained nor the static build")


def minroot_files(out):
    listed = subprocess.run(["find", f"{out.case_dir}/minroot", "-type", "f,l"], capture_output=True, text=True)
    return sorted(p.split("/minroot", 1)[1] for p in listed.stdout.split())


def test_what_the_binary_needs_to_run(build, request):
    binary = request.config.getoption("--binary")
    ldd = subprocess.run(["ldd", binary], capture_output=True, text=True)
    headers = subprocess.run(["readelf", "-l", binary], capture_output=True, text=True).stdout
    if build == "static":
        assert "statically linked" in subprocess.run(["file", "-L", binary], capture_output=True, text=True).stdout
        assert "INTERP" not in headers and "not a dynamic executable" in ldd.stdout + ldd.stderr
    else:
        names = {name.rsplit("/", 1)[-1] for name in re.findall(r"^\s*(\S+)", ldd.stdout, re.M)}
        assert names == {"linux-vdso.so.1", "libc.so.6", "ld-linux-x86-64.so.2"} and "INTERP" in headers


def test_the_static_build_loads_no_name_service_module(build, run, tmp_path):
    # An image's nsswitch.conf names a module that answers every name; a
    # static glibc must not load it, and finds the host in /etc/hosts.
    if build != "static":
        pytest.skip("the self-contained build loads the image's own glibc and its modules, as any program there")
    module = tmp_path / "libnss_stub.so.2"
    subprocess.run(["gcc", "-shared", "-fPIC", "-nostdlib", "-ffreestanding", "-fno-builtin", "-O1", "-o", str(module),
                    os.path.join(os.path.dirname(__file__), "nss", "stub.c")], check=True)
    files = {"/etc/nsswitch.conf": b"hosts: stub files\n"}
    for directory in ("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib", "/usr/lib", "/lib64"):
        files[f"{directory}/libnss_stub.so.2"] = str(module)
    out = run(template=TEMPLATE, minimal_root=True, minimal_files=files, listeners=[agent()])
    registered(out)
    assert out.requests[0]["body"] == REGISTERED_BODY


def test_registers_and_deregisters_from_the_recipes_root(build, run, emulated):
    # The root that the README's container recipe builds: the program under
    # its two names, the CA bundle, and (for the self-contained build) the
    # loader and libc; /etc/hosts and the template come from the deployment,
    # and there is no /etc/nsswitch.conf.
    out = run(template=TEMPLATE, minimal_root=True, listeners=[agent()])
    registered(out)
    assert out.requests[0]["body"] == REGISTERED_BODY
    loader = [] if build == "static" else ["/lib/x86_64-linux-gnu/libc.so.6", "/lib64/ld-linux-x86-64.so.2"]
    # Under emulation, the tool's place holds the emulator's stand-in, and
    # the binary and the emulator stand at the root.
    emulation = ["/register-service.emulator", "/register-service.target"] if emulated else []
    assert minroot_files(out) == sorted(["/.app.config", "/etc/hosts", "/etc/ssl/certs/ca-certificates.crt",
                                         *loader, *emulation, "/usr/bin/deregister-service",
                                         "/usr/bin/register-service"])
    out = run(template=TEMPLATE, minimal_root=True, listeners=[agent()], command="/sut/deregister-service")
    assert (out.status, out.messages) == (0, ["Successfully deregistered"])
    assert out.requests[0]["target"] == "/v1/agent/service/deregister/web-192.0.2.10"


def test_supervises_from_a_root_without_a_shell(build, run):
    # The tool as the whole entrypoint: registered, the service (sleep, in
    # place of a real one) started, stopped by TERM after the deregistration,
    # and its status passed on.
    # The watch holds its look meanwhile, as by default.
    out = run(template=TEMPLATE, minimal_root=True, minimal_programs=["/usr/bin/sleep"],
              listeners=[agent(registry=True)], args=["--", "/usr/bin/sleep", "60"], signals=[["Started", "TERM"]])
    assert out.messages[0] == "Successfully registered" and out.messages[1].startswith('Started "/usr/bin/sleep"')
    assert out.messages[2:] == ["Received SIGTERM: deregistering before the service stops",
                                "Successfully deregistered", "Passing SIGTERM on to the service",
                                "The service was ended by SIGTERM"]
    assert out.status == 143
    targets = [r["target"] for r in out.requests]
    assert (targets[0], targets[-1]) == ("/v1/agent/service/register?replace-existing-checks=true",
                                         "/v1/agent/service/deregister/web-192.0.2.10")
    assert set(t.split("?")[0] for t in targets[1:-1]) <= {"/v1/agent/service/web-192.0.2.10"}
    assert not any(os.path.exists(f"{out.case_dir}/minroot{shell}") for shell in ("/bin/sh", "/usr/bin/sh"))


def test_the_host_name_resolves_through_dns(build, run):
    # No /etc/hosts entry for the host name: the resolver reads
    # /etc/resolv.conf itself and asks the name server, with no nsswitch.conf.
    out = run(template=TEMPLATE, minimal_root=True, minimal_resolv=True, hostname="web-dns",
              dns=Dns(answers={"web-dns": ["198.51.100.20"]}), listeners=[agent()])
    registered(out)
    assert out.requests[0]["body"] == REGISTERED_BODY.replace(b"192.0.2.10", b"198.51.100.20")
    assert {q["name"] for q in out.dns_queries} == {"web-dns"}


@pytest.mark.parametrize("files, env", [
    ({"/ca/ca.pem": "PKI:ca.crt"}, {"SSL_CERT_FILE": "/ca/ca.pem"}),
    ({"/ca/store": "PKI:store"}, {"SSL_CERT_DIR": "/ca/store"}),
])
def test_trust_files_named_by_the_variables(build, run, pki, files, env):
    files = {target: os.path.join(pki, source[4:]) for target, source in files.items()}
    registered(run(template=TEMPLATE, minimal_root=True, minimal_bundle=False, minimal_files=files, env=env,
                   listeners=[agent()]))


def test_no_trust_store_is_named(build, run):
    out = run(template=TEMPLATE, minimal_root=True, minimal_bundle=False, listeners=[agent()])
    assert out.status == 1 and "the system's trust store at /etc/ssl/certs is missing or empty" in out.messages[0]


@pytest.mark.parametrize("zone, env", [("/usr/share/zoneinfo/Asia/Tokyo", {}), (None, {"TZ": "JST-9"})])
def test_log_lines_in_local_time(build, run, zone, env):
    files = {"/etc/localtime": zone} if zone else {}
    out = run(template=TEMPLATE, minimal_root=True, minimal_files=files, env=env, listeners=[agent()])
    registered(out)
    hour = int(out.stderr[11:13])
    assert hour in {(time.gmtime(time.time() - d).tm_hour + 9) % 24 for d in (0, 60)}, out.stderr


def test_the_address_from_an_interface(build, run):
    out = run(template=TEMPLATE, minimal_root=True, env={"API_REGISTRY_IP_FROM": "eth1"},
              interfaces={"eth1": ["198.51.100.7/24"]}, listeners=[agent()])
    registered(out)
    assert out.requests[0]["body"] == REGISTERED_BODY.replace(b"192.0.2.10", b"198.51.100.7")


def test_runs_in_a_root_with_musl_and_no_glibc(build, run):
    # An Alpine-style root: musl's loader and libc, no glibc at all.
    if build != "static":
        pytest.skip("only the static build runs without glibc")
    musl = "/lib/x86_64-linux-musl/libc.so"
    if not os.path.exists(musl):
        pytest.fail("musl is not installed (scripts/install-deps test installs it)")
    out = run(template=TEMPLATE, minimal_root=True,
              minimal_files={"/lib/ld-musl-x86_64.so.1": musl, "/lib/libc.musl-x86_64.so.1": musl},
              listeners=[agent()])
    registered(out)
    assert not [p for p in minroot_files(out) if "libc.so.6" in p or "ld-linux" in p]
