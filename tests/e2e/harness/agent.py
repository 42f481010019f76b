#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Scripted registry agent for the end-to-end tests.

Serves HTTPS (or plain HTTP, or nothing at all) on the listeners that its
JSON configuration names, answers each request with the next scripted reply,
and records exactly what arrived: method, target, protocol, headers in order,
body bytes, ALPN and SNI. It can also answer DNS queries on UDP and record
them, so that a test can see whether the tool looked a name up.

    agent.py CONFIG.json

Configuration:
  record    path of the JSON-lines file that receives one line per request
  ready     path written once every listener is bound
  listeners [{name, host, port, mode: "tls"|"plain"|"silent", cert, key,
              start_after, replies: [{status, headers: [[k, v]], body,
                                      delay, stall, stall_body, close,
                                      head_only}]}]
            "silent" accepts connections and never says a word;
            head_only sends the status line and headers alone, then closes
            (an interim answer that nothing follows);
            then_gone stops listening once the reply is sent: nothing
            listens for the requests that follow;
            start_after (seconds) binds the listener only then.
            The last reply repeats once the list is used up.
  dns       {host, port, answers: {name: [address, ...]}, silent}: others get
            NXDOMAIN; a silent server reads queries and never answers
"""
import base64
import ipaddress
import json
import socket
import ssl
import struct
import sys
import threading
import time

REASONS = {200: "OK", 201: "Created", 204: "No Content", 301: "Moved Permanently", 302: "Found",
           303: "See Other", 304: "Not Modified", 307: "Temporary Redirect", 308: "Permanent Redirect",
           400: "Bad Request", 403: "Forbidden", 404: "Not Found", 500: "Internal Server Error"}

lock = threading.Lock()


def record(path, entry):
    with lock, open(path, "a") as f:
        f.write(json.dumps(entry) + "\n")


class Listener:
    def __init__(self, spec, record_path):
        self.spec = spec
        self.record_path = record_path
        self.replies = spec.get("replies", [{"status": 200}])
        self.served = 0
        self.sock = None
        if not spec.get("start_after"):
            self.bind()
        self.context = None
        if spec.get("mode", "tls") == "tls":
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(spec["cert"], spec["key"])
            self.context.set_alpn_protocols(["http/1.1"])
            self.context.sni_callback = self._remember_sni
        self.sni = {}

    def bind(self):
        family = socket.AF_INET6 if ":" in self.spec["host"] else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((self.spec["host"], self.spec["port"]))
        self.sock.listen(64)

    def _remember_sni(self, sslsock, name, _ctx):
        self.sni[id(sslsock)] = name

    def next_reply(self):
        with lock:
            reply = self.replies[min(self.served, len(self.replies) - 1)]
            self.served += 1
        return reply

    def serve(self):
        if self.sock is None:
            time.sleep(self.spec["start_after"])
            self.bind()
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:  # gone: see then_gone
                return
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        mode = self.spec.get("mode", "tls")
        if mode == "silent":
            time.sleep(3600)
            return
        alpn = sni = None
        try:
            if self.context:
                conn = self.context.wrap_socket(conn, server_side=True)
                alpn = conn.selected_alpn_protocol()
                sni = self.sni.pop(id(conn), None)
            reader = conn.makefile("rb")
            while self.exchange(conn, reader, alpn, sni):
                pass
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def exchange(self, conn, reader, alpn, sni):
        if not self.context and not conn.recv(1, socket.MSG_PEEK).isalpha():
            # Not HTTP (a TLS hello on a plain port): answer at once, as web servers do.
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return False
        request_line = reader.readline()
        if not request_line:
            return False
        parts = request_line.decode("latin-1").rstrip("\r\n").split(" ", 2)
        if len(parts) != 3:
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return False
        method, target, version = parts
        headers = []
        while True:
            line = reader.readline().decode("latin-1")
            if line in ("\r\n", "\n", ""):
                break
            name, _, value = line.rstrip("\r\n").partition(":")
            headers.append([name, value.strip()])
        lower = {k.lower(): v for k, v in headers}
        body = b""
        if "content-length" in lower:
            body = reader.read(int(lower["content-length"]))
        elif lower.get("transfer-encoding", "").lower() == "chunked":
            while True:
                size = int(reader.readline().split(b";")[0], 16)
                chunk = reader.read(size + 2)[:size]
                if size == 0:
                    break
                body += chunk
        record(self.record_path, {
            "listener": self.spec["name"], "method": method, "target": target, "version": version,
            "headers": headers, "body": base64.b64encode(body).decode(), "alpn": alpn, "sni": sni,
        })

        reply = self.next_reply()
        time.sleep(reply.get("delay", 0))
        if reply.get("stall"):
            time.sleep(3600)
        if reply.get("close"):
            return False
        status = reply.get("status", 200)
        payload = reply.get("body", "").encode()
        out = [f"HTTP/1.1 {status} {REASONS.get(status, 'Status')}"]
        if reply.get("head_only"):
            conn.sendall(("\r\n".join(out + [f"{k}: {v}" for k, v in reply.get("headers", [])]) + "\r\n\r\n").encode())
            return False
        names = set()
        for name, value in reply.get("headers", []):
            out.append(f"{name}: {value}")
            names.add(name.lower())
        if "content-length" not in names:
            out.append(f"Content-Length: {len(payload)}")
        head = ("\r\n".join(out) + "\r\n\r\n").encode()
        if reply.get("stall_body"):
            conn.sendall(head + payload[:len(payload) // 2])
            time.sleep(3600)
        conn.sendall(head + payload)
        if reply.get("then_gone"):
            self.sock.shutdown(socket.SHUT_RDWR)
            self.sock.close()
            return False
        return lower.get("connection", "").lower() != "close"


def dns_answer(query, answers):
    """A response to one DNS query: the configured A/AAAA records, or NXDOMAIN."""
    ident, _flags, qdcount = struct.unpack("!HHH", query[:6])
    pos, labels = 12, []
    while query[pos]:
        labels.append(query[pos + 1:pos + 1 + query[pos]].decode())
        pos += 1 + query[pos]
    qtype, _qclass = struct.unpack("!HH", query[pos + 1:pos + 5])
    question = query[12:pos + 5]
    name = ".".join(labels).lower()
    records = []
    for text in answers.get(name, []):
        addr = ipaddress.ip_address(text)
        rtype = 1 if addr.version == 4 else 28
        if rtype == qtype:
            records.append(struct.pack("!HHHIH", 0xC00C, rtype, 1, 60, len(addr.packed)) + addr.packed)
    rcode = 0 if name in answers else 3
    header = struct.pack("!HHHHHH", ident, 0x8180 | rcode, qdcount, len(records), 0, 0)
    return header + question + b"".join(records), name, qtype


def serve_dns(spec):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((spec.get("host", "127.0.0.1"), spec.get("port", 53)))
    return sock


def dns_loop(sock, spec, record_path):
    while True:
        query, peer = sock.recvfrom(512)
        if spec.get("silent"):
            record(record_path, {"listener": "dns", "name": "?", "qtype": 0})
            continue
        try:
            answer, name, qtype = dns_answer(query, spec.get("answers", {}))
        except (IndexError, struct.error, UnicodeDecodeError):
            continue
        record(record_path, {"listener": "dns", "name": name, "qtype": qtype})
        sock.sendto(answer, peer)


def main():
    config = json.load(open(sys.argv[1]))
    listeners = [Listener(spec, config["record"]) for spec in config.get("listeners", [])]
    dns_sock = serve_dns(config["dns"]) if "dns" in config else None
    for listener in listeners:
        threading.Thread(target=listener.serve, daemon=True).start()
    if dns_sock:
        threading.Thread(target=dns_loop, args=(dns_sock, config["dns"], config["record"]), daemon=True).start()
    open(config["ready"], "w").close()
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
