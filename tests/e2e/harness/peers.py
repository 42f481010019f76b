# SPDX-License-Identifier: Apache-2.0
"""The peers of a run: builders for the scripted agent's listeners, the
configuration that nginx, tinyproxy and the agent stand-in read (written
outside the sandbox), and starting them all inside it."""
import json
import os
import socket
import subprocess
import sys
import time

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
    '"status":"$status","client_verify":"$ssl_client_verify","client_dn":"$ssl_client_s_dn","tls":"$ssl_protocol",'
    '"sni":"$ssl_server_name","connection":"$connection"}';
  access_log /case/nginx/access.log record;
  ssl_protocols TLSv1.2 TLSv1.3;  # as agents speak it; nginx 1.22 leaves TLS 1.3 off by default
  client_body_temp_path /case/nginx/tmp/body;
  proxy_temp_path /case/nginx/tmp/proxy;
  fastcgi_temp_path /case/nginx/tmp/fastcgi;
  uwsgi_temp_path /case/nginx/tmp/uwsgi;
  scgi_temp_path /case/nginx/tmp/scgi;
  server {
    listen 127.0.0.2:8501 ssl%(http2)s;
    server_name registry;
    ssl_certificate /pki/agent.crt;
    ssl_certificate_key /pki/agent.key;
    %(directives)s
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


# What agent.py reads of a listener and of a reply: a misspelled key would
# quietly test nothing, so any other is refused.
LISTENER_KEYS = {"start_after", "registry", "watch_replies", "events", "ignore_wait", "hold_looks", "refuse_token",
                 "pass_delay", "churn", "limit", "echo_token", "http2", "pass_replies"}
REPLY_KEYS = {"status", "headers", "body", "delay", "stall", "stall_body", "close", "head_only", "then_gone", "hold",
              "cut_body", "registry"}


def agent(name="agent", host="127.0.0.2", port=8501, replies=None, mode="tls", cert="agent", **more):
    """A listener of the scripted agent stand-in; `more` as agent.py reads it
    (start_after, registry, watch_replies, events, ignore_wait, hold_looks,
    refuse_token, pass_delay, churn, limit, echo_token, http2, pass_replies)."""
    if set(more) - LISTENER_KEYS:
        raise TypeError(f"no such key of a listener: {sorted(set(more) - LISTENER_KEYS)}")
    if mode not in ("tls", "plain", "silent"):
        raise TypeError(f"no such mode of a listener: {mode}")
    for reply in replies or []:
        if set(reply) - REPLY_KEYS:
            raise TypeError(f"no such key of a reply: {sorted(set(reply) - REPLY_KEYS)}")
    return {"name": name, "host": host, "port": port, "mode": mode, "cert": f"/pki/{cert}.crt",
            "key": f"/pki/{cert}.key", "replies": replies or [{"status": 200}], **more}


def redirect(status, location, body="moved"):
    return {"status": status, "headers": [["Location", location]], "body": body}


def write_configs(case_dir, peers):
    """What each peer reads, laid out in the case directory (/case inside)."""
    def write(name, text):
        os.makedirs(os.path.dirname(os.path.join(case_dir, name)), exist_ok=True)
        open(os.path.join(case_dir, name), "w").write(text)

    if peers.listeners or peers.dns:
        config = {"record": "/case/records.jsonl", "ready": "/case/agent.ready", "listeners": peers.listeners}
        if peers.dns:
            config["dns"] = {"host": "127.0.0.1", "port": 53, "answers": peers.dns.answers,
                             "silent": peers.dns.silent}
        write("agent.json", json.dumps(config))
    if peers.nginx:
        for directory in ("tmp", "root"):
            os.makedirs(os.path.join(case_dir, "nginx", directory), exist_ok=True)
        write("nginx/nginx.conf", NGINX_CONF % {"directives": peers.nginx.directives,
                                                "http2": " http2" if peers.nginx.http2 else ""})
    if peers.proxy:
        write("tinyproxy.conf", TINYPROXY_CONF + peers.proxy.directives)


class Running:
    """The peers started inside the sandbox, children of the runner, ended
    with it."""

    def __init__(self, peers):
        self.children = []
        self.held = _stall(*peers.stall_connect) if peers.stall_connect else []
        for index, (name, addresses) in enumerate(peers.interfaces.items()):
            _ip("link", "add", name, "type", "veth", "peer", "name", f"peer{index}")
            for address in addresses:
                _ip(*(["-6"] if ":" in address else []), "addr", "add", address, "dev", name,
                    *(["nodad"] if ":" in address else []))
        for address in peers.loopback_addresses:
            _ip(*(["-6"] if ":" in address else []), "addr", "add", address, "dev", "lo",
                *(["nodad"] if ":" in address else []))
        listening = []
        if peers.listeners or peers.dns:
            self._start([sys.executable, "-m", "harness.agent", "/case/agent.json"], "/case/agent.log")
            _wait_for(lambda: os.path.exists("/case/agent.ready"), "the agent stand-in")
        if peers.nginx:
            self._start(["nginx", "-p", "/case/nginx/", "-c", "/case/nginx/nginx.conf", "-e", "/case/nginx/error.log"],
                        "/case/nginx/stdout.log")
            listening.append(("127.0.0.2", 8501))
        if peers.proxy:
            self._start(["tinyproxy", "-d", "-c", "/case/tinyproxy.conf"], "/case/tinyproxy.out")
            listening.append(("127.0.0.1", 8888))
        if peers.s_server:
            server = peers.s_server
            self._start(["openssl", "s_server", "-accept", f"{server.host}:{server.port}",
                         "-cert", f"/pki/{server.cert}.crt", "-key", f"/pki/{server.cert}.key", "-www",
                         *server.options], "/case/s_server.log")
            listening.append((server.host, server.port))
        for host, port in listening:
            _wait_for(lambda: _listens(host, port), f"{host}:{port}")

    def _start(self, argv, log):
        self.children.append(subprocess.Popen(argv, stdout=open(log, "wb"), stderr=subprocess.STDOUT,
                                              stdin=subprocess.DEVNULL))

    def stop(self):
        for child in self.children:
            child.terminate()
        for child in self.children:
            try:
                child.wait(timeout=5)
            except subprocess.TimeoutExpired:
                child.kill()


def _ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True)


def _stall(host, port):
    """A listener whose accept queue is full: connection attempts to it go unanswered."""
    backlog = socket.socket()
    backlog.bind((host, port))
    backlog.listen(0)
    held = [backlog]
    for _ in range(4):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex((host, port))
        held.append(s)
    time.sleep(0.2)
    return held


def _wait_for(check, what, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.02)
    raise SystemExit(f"sandbox: {what} did not come up")


def _listens(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(0.2)
        return s.connect_ex((host, port)) == 0


def peer_logs(case_dir):
    """The tails of the peers' own logs, for a sandbox that failed."""
    out = []
    for name in ("agent.log", "nginx/error.log", "tinyproxy.out", "s_server.log"):
        path = os.path.join(case_dir, name)
        if os.path.exists(path):
            out.append(f"--- {name}\n{open(path, errors='replace').read()[-2000:]}")
    return "\n".join(out)
