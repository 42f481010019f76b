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

HERE = os.path.dirname(os.path.abspath(__file__))
LOG_LINE = re.compile(rb"^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) (.*)$", re.S)

# The agent's names, as every sandbox's /etc/hosts gives them.
HOSTS = """127.0.0.1 localhost
::1 localhost ip6-localhost
127.0.0.2 registry agent.test
127.0.0.3 other.test
127.0.0.4 proxied.test
192.0.2.10 web-1
"""

NGINX_CONF = """daemon off;
master_process off;
worker_processes 1;
pid /case/nginx/nginx.pid;
error_log /case/nginx/error.log info;
events { worker_connections 64; }
http {
  log_format record escape=json '{"method":"$request_method","uri":"$request_uri",'
    '"protocol":"$server_protocol","host":"$http_host","user_agent":"$http_user_agent",'
    '"content_length":"$http_content_length","content_type":"$http_content_type",'
    '"accept_encoding":"$http_accept_encoding","token":"$http_x_consul_token",'
    '"status":"$status","client_verify":"$ssl_client_verify","tls":"$ssl_protocol","sni":"$ssl_server_name"}';
  access_log /case/nginx/access.log record;
  ssl_protocols TLSv1.2 TLSv1.3;  # as agents speak it; nginx 1.22 leaves TLS 1.3 off by default
  client_body_temp_path /case/nginx/tmp/body;
  proxy_temp_path /case/nginx/tmp/proxy;
  fastcgi_temp_path /case/nginx/tmp/fastcgi;
  uwsgi_temp_path /case/nginx/tmp/uwsgi;
  scgi_temp_path /case/nginx/tmp/scgi;
  server {
    listen 127.0.0.2:8501 ssl http2;
    server_name registry;
    ssl_certificate /pki/agent.crt;
    ssl_certificate_key /pki/agent.key;
    %(extra)s
    root /case/nginx/root;
    location /v1/agent/service/ {
      dav_methods PUT;
      create_full_put_path on;
    }
  }
}
"""

TINYPROXY_CONF = """Port 8888
Listen 127.0.0.1
Timeout 30
LogFile "/case/tinyproxy.log"
LogLevel Connect
MaxClients 8
Allow 127.0.0.1
"""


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
        return [r for r in self.records if r["listener"] != "dns"]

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


def run(case_dir, binary, pki, timeout=120, **kwargs):
    """One run of the tool in a new sandbox; the keyword arguments are
    prepare()'s. Returns what the tool did and what its peers saw."""
    argv = prepare(case_dir, binary, pki, timeout=timeout, **kwargs)
    done = subprocess.run(argv, capture_output=True, timeout=timeout + 60)
    result_path = os.path.join(case_dir, "result.json")
    if not os.path.exists(result_path):
        raise AssertionError(f"sandbox failed ({done.returncode}): {done.stderr.decode(errors='replace')}\n"
                             + _peer_logs(case_dir))
    result = json.load(open(result_path))
    records_path = os.path.join(case_dir, "records.jsonl")
    records = [json.loads(l) for l in open(records_path)] if os.path.exists(records_path) else []
    for r in records:
        if "body" in r:
            r["body"] = base64.b64decode(r["body"])
    return Outcome(result["status"], base64.b64decode(result["stdout"]), base64.b64decode(result["stderr"]),
                   result["elapsed"], case_dir, records)


def prepare(case_dir, binary, pki, *, template=b"{}", hostname="web-1", hosts=HOSTS, env=None,
            listeners=(), dns=None, nginx=None, proxy=False, s_server=None, wait_ports=(),
            stall_connect=None, store=None, drop_caps=False, extra_binds=(), args=(), timeout=120,
            command=("/usr/bin/python3", "/harness/inner.py", "/case/case.json"), extra=None,
            minimal_root=False, resolv="options timeout:1 attempts:1\n", symlinks=()):
    """Lays out a case directory and returns the bwrap command that runs
    `command` in a sandbox made from it. `template` is the bytes of
    /.app.config, None for no file, "dir" for a directory in its place, or
    "unreadable" for a file the tool may not read. `store` is the trust store
    for /etc/ssl/certs (the PKI's own by default). `nginx` is None or extra
    server directives; `proxy` is True or extra tinyproxy directives. `extra`
    goes into case.json as it is. With
    `minimal_root` the tool itself runs in a root that holds only the binary,
    the dynamic loader and libc, /etc/hosts, /etc/nsswitch.conf, the trust
    store and /.app.config, while its peers run in the sandbox around it.
    `resolv` follows the nameserver line of /etc/resolv.conf; `symlinks` are
    (target, path) pairs made in the sandbox."""
    os.makedirs(case_dir, exist_ok=True)
    write = lambda name, data: open(os.path.join(case_dir, name), "wb" if isinstance(data, bytes) else "w").write(data)
    write("hosts", hosts)
    write("nsswitch.conf", "hosts: files dns\n")
    write("resolv.conf", "nameserver 127.0.0.1\n" + resolv)
    write("passwd", "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n")
    write("group", "root:x:0:\nnogroup:x:65534:\n")

    case = {"binary": "/sut/register-service", "env": dict(env or {}),
            "wait_ports": [list(p) for p in wait_ports], "timeout": timeout, "args": list(args),
            "drop_caps": drop_caps, **(extra or {})}
    if listeners or dns is not None:
        case["agent"] = True
        config = {"record": "/case/records.jsonl", "ready": "/case/agent.ready", "listeners": list(listeners)}
        if dns is not None:
            config["dns"] = ({"host": "127.0.0.1", "port": 53, "answers": {}, "silent": True} if dns == "silent"
                             else {"host": "127.0.0.1", "port": 53, "answers": dns})
        write("agent.json", json.dumps(config))
    if nginx is not None:
        os.makedirs(os.path.join(case_dir, "nginx", "tmp"), exist_ok=True)
        os.makedirs(os.path.join(case_dir, "nginx", "root"), exist_ok=True)
        write("nginx/nginx.conf", NGINX_CONF % {"extra": nginx})
        case["nginx"] = True
        case["wait_ports"].append(["127.0.0.2", 8501])
    if proxy:
        write("tinyproxy.conf", TINYPROXY_CONF + (proxy if isinstance(proxy, str) else ""))
        case["tinyproxy"] = True
        case["wait_ports"].append(["127.0.0.1", 8888])
    if s_server:
        case["s_server"] = s_server
    if minimal_root:
        _lay_minimal_root(os.path.join(case_dir, "minroot"), binary, hosts, store or os.path.join(pki, "store"),
                          template)
        case["minimal_root"] = True
    if stall_connect:
        case["stall_connect"] = stall_connect
    write("case.json", json.dumps(case))

    argv = ["bwrap", "--die-with-parent", "--new-session",
            "--unshare-net", "--unshare-uts", "--unshare-ipc", "--unshare-pid", "--hostname", hostname,
            "--ro-bind", "/usr", "/usr",
            "--symlink", "usr/bin", "/bin", "--symlink", "usr/sbin", "/sbin",
            "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64",
            "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--dir", "/var/tmp",
            "--dir", "/etc"]
    for name in ("hosts", "nsswitch.conf", "resolv.conf", "passwd", "group"):
        argv += ["--ro-bind", os.path.join(case_dir, name), f"/etc/{name}"]
    if os.path.exists("/etc/ld.so.cache"):
        argv += ["--ro-bind", "/etc/ld.so.cache", "/etc/ld.so.cache"]
    argv += ["--ro-bind", store or os.path.join(pki, "store"), "/etc/ssl/certs",
             "--ro-bind", pki, "/pki",
             "--ro-bind", HERE, "/harness",
             "--ro-bind", os.path.abspath(binary), "/sut/register-service",
             "--bind", case_dir, "/case"]
    for source, target in extra_binds:
        argv += ["--ro-bind", source, target]
    for source, target in symlinks:
        argv += ["--symlink", source, target]
    if template == "dir":
        argv += ["--dir", "/.app.config"]
    elif template == "unreadable":
        write("app.config", b"{}")
        os.chmod(os.path.join(case_dir, "app.config"), 0)
        argv += ["--ro-bind", os.path.join(case_dir, "app.config"), "/.app.config"]
    elif template is not None:
        write("app.config", template)
        argv += ["--ro-bind", os.path.join(case_dir, "app.config"), "/.app.config"]
    return argv + list(command)


def _lay_minimal_root(root, binary, hosts, store, template):
    """The binary and what the loader needs by ldd, plus the files a registration reads."""
    libraries = re.findall(r"(/\S+) \(0x", subprocess.run(["ldd", binary], capture_output=True, text=True).stdout)
    for source, target in [(binary, "/usr/bin/register-service"), *((lib, lib) for lib in libraries)]:
        os.makedirs(os.path.dirname(root + target), exist_ok=True)
        shutil.copy(os.path.realpath(source), root + target)
    os.makedirs(os.path.join(root, "etc"), exist_ok=True)
    open(os.path.join(root, "etc", "hosts"), "w").write(hosts)
    open(os.path.join(root, "etc", "nsswitch.conf"), "w").write("hosts: files\n")
    shutil.copytree(store, os.path.join(root, "etc", "ssl", "certs"), symlinks=True)
    open(os.path.join(root, ".app.config"), "wb").write(template)


def _peer_logs(case_dir):
    out = []
    for name in ("agent.log", "nginx/error.log", "tinyproxy.out", "s_server.log"):
        path = os.path.join(case_dir, name)
        if os.path.exists(path):
            out.append(f"--- {name}\n{open(path, errors='replace').read()[-2000:]}")
    return "\n".join(out)
