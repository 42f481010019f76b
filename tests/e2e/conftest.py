# SPDX-License-Identifier: Apache-2.0
import os
import shutil

import pytest

import pki as pki_module
import sandbox


def pytest_addoption(parser):
    parser.addoption("--binary", required=True, help="the register-service executable under test")
    parser.addoption("--deb-dir", help="where cpack put the .deb")
    parser.addoption("--self-contained", action="store_true", help="the binary is the self-contained build")


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    directory = str(tmp_path_factory.mktemp("pki"))
    pki_module.main(directory)
    return directory


@pytest.fixture
def run(request, tmp_path, pki):
    """Runs the tool once in a fresh sandbox; keyword arguments as sandbox.run."""
    binary = request.config.getoption("--binary")
    count = iter(range(1000))

    def runner(binary=binary, **kwargs):
        return sandbox.run(str(tmp_path / f"run{next(count)}"), binary, pki, **kwargs)

    return runner


def agent(name="agent", host="127.0.0.2", port=8501, replies=None, mode="tls", cert="agent"):
    """A listener of the scripted agent stand-in."""
    return {"name": name, "host": host, "port": port, "mode": mode, "cert": f"/pki/{cert}.crt",
            "key": f"/pki/{cert}.key", "replies": replies or [{"status": 200}]}
