# SPDX-License-Identifier: Apache-2.0
"""The values that describe one run: the sandbox around the tool, the peers
in its network namespace, and the run itself. Peers and Case travel into the
sandbox as /case/case.json; inner.py reads them back with `load`."""
import dataclasses
import json
from dataclasses import dataclass, field
from enum import Enum
from typing import Optional

# The agent's names, as every sandbox's /etc/hosts gives them.
HOSTS = """127.0.0.1 localhost
::1 localhost ip6-localhost
127.0.0.2 registry agent.test
127.0.0.3 other.test
127.0.0.4 proxied.test
192.0.2.10 web-1
"""


class Template(Enum):
    """What stands at /.app.config when it is not a file of given bytes."""
    NO_FILE = "no file"
    DIRECTORY = "a directory"
    UNREADABLE = "a file the tool may not read"


@dataclass
class Sandbox:
    """The root the tool sees. `template` is the bytes of /.app.config or a
    Template; `store` is the trust store for /etc/ssl/certs (the PKI's own
    by default); `binds` are read-only (source, target) pairs and `symlinks`
    (target, path) pairs. With `minimal_root` the tool runs in a root that
    holds only the binary, the loader and libc, /etc/hosts, the trust store
    and /.app.config, and the `minimal_programs` (with what the loader needs
    for them), while its peers run in the sandbox around it."""
    template: object = b"{}"
    hostname: str = "web-1"
    hosts: str = HOSTS
    resolv: str = "options timeout:1 attempts:1\n"
    store: Optional[str] = None
    binds: list = field(default_factory=list)
    symlinks: list = field(default_factory=list)
    minimal_root: bool = False
    minimal_programs: list = field(default_factory=list)
    # Of the minimal root: more files (path in the root: bytes, or a path
    # outside to copy, a directory included), and whether it gets the trust
    # store's bundle at Debian's path and the sandbox's resolv.conf.
    minimal_files: dict = field(default_factory=dict)
    minimal_bundle: bool = True
    minimal_resolv: bool = False
    # A container runtime runs in the sandbox: every capability, and an
    # empty /sys/fs/cgroup, which a runtime without a cgroup manager takes
    # where it would refuse the machine's own hierarchy.
    runtime: bool = False


@dataclass
class Dns:
    """The stand-in's name server on 127.0.0.1:53: names in `answers` get
    their addresses, others NXDOMAIN; a silent one never answers."""
    answers: dict = field(default_factory=dict)
    silent: bool = False


@dataclass
class Nginx:
    """nginx as the agent on registry:8501 (TLS, HTTP/2 unless `http2` is
    off), storing what is PUT; `directives` go into its server block."""
    directives: str = ""
    http2: bool = True


@dataclass
class Tinyproxy:
    """tinyproxy on 127.0.0.1:8888; `directives` are added to its configuration."""
    directives: str = ""


@dataclass
class SServer:
    """openssl s_server on host:port with the PKI's `cert`, and `options`."""
    cert: str = "agent"
    options: list = field(default_factory=list)
    host: str = "127.0.0.2"
    port: int = 8501


@dataclass
class Peers:
    """What runs beside the tool. `listeners` are the scripted agent's (see
    agent.py); `stall_connect` is a (host, port) whose accept queue is full;
    `interfaces` maps names of interfaces to make (veth pairs, carrying no
    traffic) to their addresses in CIDR form."""
    listeners: list = field(default_factory=list)
    dns: Optional[Dns] = None
    nginx: Optional[Nginx] = None
    proxy: Optional[Tinyproxy] = None
    s_server: Optional[SServer] = None
    stall_connect: Optional[tuple] = None
    interfaces: dict = field(default_factory=dict)
    # Addresses (CIDR form) added to the loopback interface, which is up:
    # an agent can listen on an IPv6 address that is not a loopback literal.
    loopback_addresses: list = field(default_factory=list)


@dataclass
class Case:
    """The run: the command (the tool by default), its arguments and environment, under what limits. With
    `measure` ({"commands": {name: argv}, "rounds": n}) the runner times
    those commands instead of running the tool once."""
    command: str = "/sut/register-service"
    args: list = field(default_factory=list)
    env: dict = field(default_factory=dict)
    timeout: int = 120
    drop_caps: bool = False
    measure: Optional[dict] = None
    # [text, signal]: once a log line holds the text, the signal ("TERM") is
    # sent to the tool.
    signals: list = field(default_factory=list)


FIELDS = {kind: {f.name for f in dataclasses.fields(kind)} for kind in (Sandbox, Peers, Case)}


def split(**fields):
    """Sandbox, Peers and Case from one set of keyword arguments, each to the
    value that has a field of its name."""
    unknown = set(fields) - set().union(*FIELDS.values())
    if unknown:
        raise TypeError(f"no such field of a run: {sorted(unknown)}")
    return tuple(kind(**{k: v for k, v in fields.items() if k in FIELDS[kind]}) for kind in (Sandbox, Peers, Case))


def dump(peers, case):
    return json.dumps({"peers": dataclasses.asdict(peers), "case": dataclasses.asdict(case)})


def load(text):
    data = json.loads(text)
    peers = data["peers"]
    for name, kind in (("dns", Dns), ("nginx", Nginx), ("proxy", Tinyproxy), ("s_server", SServer)):
        if peers[name] is not None:
            peers[name] = kind(**peers[name])
    return Peers(**peers), Case(**data["case"])
