# SPDX-License-Identifier: Apache-2.0
"""Runs the real binary once inside a bubblewrap sandbox with its own root,
/.app.config, /etc/hosts, trust store, host name and network namespace, and
with the peers that a case asks for running inside that namespace."""
import base64
import json
import os
import re
import shutil
import subprocess
from dataclasses import dataclass, field

from harness.case import Template, dump
from harness.peers import peer_logs, write_configs

E2E = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOG_LINE = re.compile(rb"^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) (.*)$", re.S)


@dataclass
class Outcome:
    status: int
    stdout: bytes
    stderr: bytes
    elapsed: float
    case_dir: str
    records: list = field(default_factory=list)

    @property
    def messages(self):
        """The messages of the log lines, each checked for the line format."""
        assert self.stderr.endswith(b"\n") or not self.stderr, self.stderr
        out = []
        for line in self.stderr.decode("utf-8", "replace").splitlines():
            match = LOG_LINE.match(line.encode())
            assert match, f"not a log line: {line!r}"
            out.append(match.group(7).decode())
        return out

    @property
    def requests(self):
        return [r for r in self.records if r["listener"] != "dns" and "event" not in r]

    @property
    def dns_queries(self):
        return [r for r in self.records if r["listener"] == "dns"]

    def nginx_requests(self):
        path = os.path.join(self.case_dir, "nginx", "access.log")
        return [json.loads(line) for line in open(path)] if os.path.exists(path) else []

    def nginx_document(self):
        path = os.path.join(self.case_dir, "nginx", "root", "v1", "agent", "service", "register")
        return open(path, "rb").read() if os.path.exists(path) else None

    def proxy_log(self):
        path = os.path.join(self.case_dir, "tinyproxy.log")
        return open(path).read() if os.path.exists(path) else ""


# A build for another machine runs under a user-mode emulator: (the static
# stand-in of emulated.c, the emulator). None: the binary runs natively.
emulation = None


def _tool_files(binary, at):
    """What stands for the tool at `at`: the binary, or under emulation the
    stand-in there, with the binary and the emulator at the root."""
    if emulation is None:
        return [(binary, at)]
    stand_in, emulator = emulation
    return [(stand_in, at), (binary, "/register-service.target"), (emulator, "/register-service.emulator")]


def run(case_dir, binary, pki, sandbox, peers, case):
    """One run of the tool in a new sandbox. Returns what the tool did and
    what its peers saw."""
    argv = prepare(case_dir, binary, pki, sandbox, peers, case)
    done = subprocess.run(argv, capture_output=True, timeout=case.timeout + 60)
    result_path = os.path.join(case_dir, "result.json")
    if not os.path.exists(result_path):
        raise AssertionError(f"sandbox failed ({done.returncode}): {done.stderr.decode(errors='replace')}\n"
                             + peer_logs(case_dir))
    result = json.load(open(result_path))
    records_path = os.path.join(case_dir, "records.jsonl")
    records = [json.loads(line) for line in open(records_path)] if os.path.exists(records_path) else []
    for r in records:
        if "body" in r:
            r["body"] = base64.b64decode(r["body"])
    return Outcome(result["status"], base64.b64decode(result["stdout"]), base64.b64decode(result["stderr"]),
                   result["elapsed"], case_dir, records)


def prepare(case_dir, binary, pki, sandbox, peers, case):
    """Lays out a case directory and returns the bwrap command that runs the
    harness's inner runner on it in a sandbox made from `sandbox`."""
    os.makedirs(case_dir, exist_ok=True)
    write = lambda name, data: open(os.path.join(case_dir, name), "wb" if isinstance(data, bytes) else "w").write(data)
    write("hosts", sandbox.hosts)
    write("nsswitch.conf", "hosts: files dns\n")
    write("resolv.conf", "nameserver 127.0.0.1\n" + sandbox.resolv)
    write("passwd", "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n")
    write("group", "root:x:0:\nnogroup:x:65534:\n")
    write_configs(case_dir, peers)
    store = sandbox.store or os.path.join(pki, "store")
    if sandbox.minimal_root:
        _lay_minimal_root(os.path.join(case_dir, "minroot"), binary, sandbox, store)
        if emulation is not None:
            # The emulated tool learns from the kernel which machine's
            # programs it can start (/proc/sys/kernel/arch).
            os.makedirs(os.path.join(case_dir, "minroot", "proc"), exist_ok=True)
    write("case.json", dump(peers, case))

    argv = ["bwrap", "--die-with-parent", "--new-session",
            "--unshare-net", "--unshare-uts", "--unshare-ipc", "--unshare-pid", "--hostname", sandbox.hostname,
            "--ro-bind", "/usr", "/usr",
            "--symlink", "usr/bin", "/bin", "--symlink", "usr/sbin", "/sbin",
            "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64",
            "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--dir", "/var/tmp",
            "--dir", "/etc"]
    for name in ("hosts", "nsswitch.conf", "resolv.conf", "passwd", "group"):
        argv += ["--ro-bind", os.path.join(case_dir, name), f"/etc/{name}"]
    if os.path.exists("/etc/ld.so.cache"):
        argv += ["--ro-bind", "/etc/ld.so.cache", "/etc/ld.so.cache"]
    argv += ["--ro-bind", store, "/etc/ssl/certs",
             "--ro-bind", pki, "/pki",
             "--ro-bind", os.path.join(E2E, "harness"), "/e2e/harness", "--setenv", "PYTHONPATH", "/e2e",
             "--bind", case_dir, "/case"]
    for source, target in _tool_files(os.path.abspath(binary), "/sut/register-service"):
        argv += ["--ro-bind", source, target]
    if sandbox.minimal_root and emulation is not None:
        argv += ["--proc", "/case/minroot/proc"]
    if sandbox.runtime:
        argv += ["--cap-add", "ALL", "--dir", "/sys", "--tmpfs", "/sys/fs/cgroup"]
    for source, target in sandbox.binds:
        argv += ["--ro-bind", source, target]
    for source, target in sandbox.symlinks:
        argv += ["--symlink", source, target]
    if sandbox.template is Template.DIRECTORY:
        argv += ["--dir", "/.app.config"]
    elif sandbox.template is Template.UNREADABLE:
        write("app.config", b"{}")
        os.chmod(os.path.join(case_dir, "app.config"), 0)
        argv += ["--ro-bind", os.path.join(case_dir, "app.config"), "/.app.config"]
    elif sandbox.template is not Template.NO_FILE:
        write("app.config", sandbox.template)
        argv += ["--ro-bind", os.path.join(case_dir, "app.config"), "/.app.config"]
    return argv + ["/usr/bin/python3", "-m", "harness.inner", "/case/case.json"]


def copy_with_libraries(files, root):
    """Copies each (source, target) of `files` under `root`, with the shared
    libraries that ldd names for them (none for a static program)."""
    libraries = set()
    for source, _ in files:
        ldd = subprocess.run(["ldd", source], capture_output=True, text=True).stdout
        libraries |= set(re.findall(r"(/\S+) \(0x", ldd))
    for source, target in [*files, *((lib, lib) for lib in sorted(libraries))]:
        os.makedirs(os.path.dirname(root + target), exist_ok=True)
        shutil.copy(os.path.realpath(source), root + target)


def _lay_minimal_root(root, binary, sandbox, store):
    """The root that the README's container recipe makes: the binary and its
    second name, what the loader needs by ldd (nothing for the static
    build), the CA bundle alone, and the files that a deployment provides
    (/etc/hosts from the runtime, the template), and the service's
    programs. No /etc/nsswitch.conf: glibc reads /etc/hosts first without
    one; and no shell."""
    files = [*_tool_files(binary, "/usr/bin/register-service"),
             *((program, program) for program in sandbox.minimal_programs)]
    copy_with_libraries(files, root)
    os.symlink("register-service", root + "/usr/bin/deregister-service")
    os.makedirs(os.path.join(root, "etc"), exist_ok=True)
    open(os.path.join(root, "etc", "hosts"), "w").write(sandbox.hosts)
    if sandbox.minimal_resolv:
        open(os.path.join(root, "etc", "resolv.conf"), "w").write("nameserver 127.0.0.1\n" + sandbox.resolv)
    if sandbox.minimal_bundle:
        os.makedirs(os.path.join(root, "etc", "ssl", "certs"), exist_ok=True)
        shutil.copy(os.path.join(store, "ca-certificates.crt"), os.path.join(root, "etc", "ssl", "certs"))
    for target, content in sandbox.minimal_files.items():
        os.makedirs(os.path.dirname(root + target), exist_ok=True)
        if isinstance(content, bytes):
            open(root + target, "wb").write(content)
        elif os.path.isdir(content):
            shutil.copytree(content, root + target, symlinks=True)
        else:
            shutil.copy(content, root + target)
    if isinstance(sandbox.template, bytes):
        open(os.path.join(root, ".app.config"), "wb").write(sandbox.template)
