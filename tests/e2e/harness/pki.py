#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Throwaway certificate authorities and server certificates for the tests.

    pki.py DIR

makes, in DIR:
  ca.crt, ca.key           the trusted test CA
  agent.crt, agent.key     a server certificate from it, valid for the names
                           and loopback addresses the tests give the agent
  wrong.crt, wrong.key     from the same CA, valid only for wrong.test
  named.crt, named.key     from the same CA, valid only for the DNS name
                           client.dc1.example, as agents' certificates are
  rogue-ca.crt             a CA that no trust store holds
  rogue.crt, rogue.key     the agent's names, signed by the rogue CA
  client.crt, client.key   a client certificate from the test CA (and
                           client-encrypted.key, its key under a passphrase)
  rogue-client.crt, .key   a client certificate from the rogue CA
  store/                   a system-style trust store holding the test CA:
                           the bundle ca-certificates.crt plus hash links
  rogue-store/             the same, holding only the rogue CA
  bundle-only-store/       the test CA in the bundle, not in the directory
  dir-only-store/          the test CA in the directory, not in the bundle
  unhashed-store/          a bundle with the test CA and no hash links at all
"""
import os
import shutil
import subprocess
import sys
import tempfile

AGENT_NAMES = ["registry", "agent.test", "other.test", "proxied.test", "localhost",
               "127.0.0.1", "127.0.0.2", "127.0.0.3", "::1"]


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_ca(name, cwd):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", f"{name}.key", "-out", f"{name}.crt", "-days", "30", "-subj", f"/CN={name} test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            cwd=cwd)


def make_leaf(name, ca, names, cwd):
    san = ",".join(("IP:" if n[0].isdigit() or ":" in n else "DNS:") + n for n in names)
    with tempfile.NamedTemporaryFile("w", dir=cwd, suffix=".ext", delete=False) as ext:
        ext.write(f"subjectAltName={san}\nextendedKeyUsage=serverAuth,clientAuth\nbasicConstraints=CA:FALSE\n")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={names[0]}", cwd=cwd)
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key",
            "-CAcreateserial", "-out", f"{name}.crt", "-days", "30", "-extfile", ext.name, cwd=cwd)
    os.unlink(ext.name)


def make_store(directory, ca_files, bundle_files=None):
    """A trust store laid out as Debian lays out /etc/ssl/certs: one file and
    a hash link for each CA, and the bundle (the same CAs unless given)."""
    os.makedirs(directory, exist_ok=True)
    for path in ca_files:
        name = os.path.basename(path).replace(".crt", ".pem")
        with open(os.path.join(directory, name), "w") as f:
            f.write(open(path).read())
    subprocess.run(["openssl", "rehash", directory], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The bundle comes after the hash links, which point at single certificates.
    with open(os.path.join(directory, "ca-certificates.crt"), "w") as bundle:
        for path in ca_files if bundle_files is None else bundle_files:
            bundle.write(open(path).read())


def main(directory):
    os.makedirs(directory, exist_ok=True)
    make_ca("ca", directory)
    make_ca("rogue-ca", directory)
    make_leaf("agent", "ca", AGENT_NAMES, directory)
    make_leaf("wrong", "ca", ["wrong.test"], directory)
    make_leaf("named", "ca", ["client.dc1.example"], directory)
    make_leaf("rogue", "rogue-ca", AGENT_NAMES, directory)
    make_leaf("client", "ca", ["web-1"], directory)
    make_leaf("client-next", "ca", ["web-1-next"], directory)  # the same client's identity once rotated
    make_leaf("rogue-client", "rogue-ca", ["web-1"], directory)
    openssl("pkey", "-in", "client.key", "-aes256", "-passout", "pass:secret", "-out", "client-encrypted.key",
            cwd=directory)
    make_store(os.path.join(directory, "store"), [os.path.join(directory, "ca.crt")])
    ca, rogue = os.path.join(directory, "ca.crt"), os.path.join(directory, "rogue-ca.crt")
    make_store(os.path.join(directory, "rogue-store"), [rogue])
    make_store(os.path.join(directory, "bundle-only-store"), [rogue], [rogue, ca])
    make_store(os.path.join(directory, "dir-only-store"), [rogue, ca], [rogue])
    os.makedirs(os.path.join(directory, "unhashed-store"))
    shutil.copy(ca, os.path.join(directory, "unhashed-store", "ca-certificates.crt"))


if __name__ == "__main__":
    main(sys.argv[1])
