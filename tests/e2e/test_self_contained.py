# SPDX-License-Identifier: Apache-2.0
"""The self-contained build: glibc is its only shared library, and it
registers from a root that holds next to nothing."""
import os
import re
import subprocess

import pytest

from harness import agent, registered


@pytest.fixture
def binary(request):
    if not request.config.getoption("--self-contained"):
        pytest.skip("not the self-contained build")
    return request.config.getoption("--binary")


def test_only_glibc_is_shared(binary):
    libraries = re.findall(r"^\s*(\S+)", subprocess.run(["ldd", binary], capture_output=True, text=True).stdout,
                           re.M)
    names = {name.rsplit("/", 1)[-1] for name in libraries}
    assert names == {"linux-vdso.so.1", "libc.so.6", "ld-linux-x86-64.so.2"}


def test_registers_and_deregisters_from_the_recipes_root(binary, run):
    # The root that the README's container recipe builds: the program under
    # its two names, the loader, libc, the CA bundle; /etc/hosts and the
    # template come from the deployment, and there is no /etc/nsswitch.conf.
    template = b'{"ID": "web-__IP__", "Name": "web", "Address": "__IP__"}'
    out = run(template=template, minimal_root=True, listeners=[agent()])
    registered(out)
    assert out.requests[0]["body"] == b'{"ID": "web-192.0.2.10", "Name": "web", "Address": "192.0.2.10"}'
    root = sorted(p for p in subprocess.run(["find", f"{out.case_dir}/minroot", "-type", "f,l"], capture_output=True,
                                            text=True).stdout.split())
    assert [p.split("/minroot", 1)[1] for p in root] == [
        "/.app.config", "/etc/hosts", "/etc/ssl/certs/ca-certificates.crt", "/lib/x86_64-linux-gnu/libc.so.6",
        "/lib64/ld-linux-x86-64.so.2", "/usr/bin/deregister-service", "/usr/bin/register-service"]
    out = run(template=template, minimal_root=True, listeners=[agent()], command="/sut/deregister-service")
    assert (out.status, out.messages) == (0, ["Successfully deregistered"])
    assert out.requests[0]["target"] == "/v1/agent/service/deregister/web-192.0.2.10"


def test_supervises_from_a_root_without_a_shell(binary, run):
    # The README's recipe with the tool as the whole entrypoint: registered,
    # the service (sleep, in place of a real one) started, stopped by TERM
    # after the deregistration, and its status passed on.
    template = b'{"ID": "web-__IP__", "Name": "web"}'
    out = run(template=template, minimal_root=True, minimal_programs=["/usr/bin/sleep"], listeners=[agent()],
              args=["--", "/usr/bin/sleep", "60"], signals=[["Started", "TERM"]])
    assert out.messages[0] == "Successfully registered" and out.messages[1].startswith('Started "/usr/bin/sleep"')
    assert out.messages[2:] == ["Received SIGTERM: deregistering before the service stops",
                                "Successfully deregistered", "The service was ended by SIGTERM"]
    assert out.status == 143
    assert [r["target"] for r in out.requests] == ["/v1/agent/service/register?replace-existing-checks=true",
                                                   "/v1/agent/service/deregister/web-192.0.2.10"]
    assert not any(os.path.exists(f"{out.case_dir}/minroot{shell}") for shell in ("/bin/sh", "/usr/bin/sh"))
