#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Scripted registry agent for the end-to-end tests.

Serves HTTPS (or plain HTTP, or nothing at all) on the listeners that its
JSON configuration names, answers each request with the next scripted reply,
and records exactly what arrived: method, target, protocol, headers in order,
body bytes, ALPN and SNI, and the connection it came on (numbered as they
are accepted, so that a test can count them). It can also answer DNS queries on UDP and record
them, so that a test can see whether the tool looked a name up.

    agent.py CONFIG.json

Configuration:
  record    path of the JSON-lines file that receives one line per request
  ready     path written once every listener is bound
  listeners [{name, host, port, mode: "tls"|"plain"|"silent", cert, key,
              http2, start_after, replies: [{status, headers: [[k, v]], body,
                                      delay, stall, stall_body, close,
                                      head_only}]}]
            "silent" accepts connections and never says a word;
            with "http2", a TLS listener offers h2 by ALPN, as the agent's
            HTTPS listener does, and a client that takes it is answered in
            HTTP/2 with the same routes and replies, each request on a
            stream of its own (a held look holds no other);
            head_only sends the status line and headers alone, then closes
            (an interim answer that nothing follows);
            then_gone stops listening once the reply is sent: nothing
            listens for the requests that follow;
            start_after (seconds) binds the listener only then.
            The last reply repeats once the list is used up.
            With "registry", the listener remembers what is registered: a
            registration that its reply accepts stores the service, a
            deregistration removes it (404 when unknown, as is maintenance
            mode for a service that it does not hold), and the service
            endpoint answers with it and its X-Consul-ContentHash, holding a
            look whose hash is current for its wait, or 404 "unknown service
            ID: ID"; a check is passed or failed while its service
            ("service:ID[:N]"; for another name, any service) is
            registered, and is an "Unknown check ID" otherwise; "watch_replies" script the service endpoint instead; and
            "events" happen at "at" seconds after the first registration:
            "forget" (all services, every connection dropped), "down" (no
            listener and no connection "for" seconds, the services kept, or
            with "forget" lost: a restart without its data; "up" is recorded
            once it listens again), "remove" (the service "id"), "overwrite"
            (the service "id" replaced by "body", as another writer would); with
            "once_exists", an event waits for that path to exist as well.
            A watch reply {"registry": true} answers as the registry does;
            "ignore_wait" answers every look at once; "hold_looks" holds each
            look that many seconds past its wait; "refuse_token" answers 403
            to a look that carries that token; "pass_delay" delays each
            check's pass; a reply's "hold" waits that long before it is
            applied and answered (an "applied" record says when), and
            "cut_body" sends the head and half the body, then resets;
            "pass_replies" script the answers to the checks' passes and
            fails in the same way, {"registry": true} the registry's own;
            "churn" changes each stored service's hash (not its JSON) that
            often, so that each held look is answered at once; "echo_token"
            refuses (403) each request whose path starts with it, the
            request's token quoted in the refusal's body.
            "limit" {connections, refuse: "close"|"429"} counts open
            connections per source address, as the agent's
            limits.http_max_conns_per_client does, and refuses each one past
            them: "close" closes it as soon as it is accepted, so that the
            client sees its TLS handshake cut; "429" answers its first
            request with the agent's 429 and its text, then closes it.
  dns       {host, port, answers: {name: [address, ...]}, silent}: others get
            NXDOMAIN; a silent server reads queries and never answers
"""
import base64
import hashlib
import ipaddress
import json
import os
import select
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse

try:  # Debian's python3-h2, for the listeners that speak HTTP/2
    import h2.config
    import h2.connection
    import h2.events
    import h2.exceptions
except ImportError:
    h2 = None

REASONS = {200: "OK", 201: "Created", 204: "No Content", 301: "Moved Permanently", 302: "Found",
           303: "See Other", 304: "Not Modified", 307: "Temporary Redirect", 308: "Permanent Redirect",
           400: "Bad Request", 403: "Forbidden", 404: "Not Found", 429: "Too Many Requests",
           500: "Internal Server Error"}

# The agent's own answer to a client past its per-address connection limit.
TOO_MANY_CONNECTIONS = "Your IP is issuing too many concurrent connections, please rate limit your calls\n"

lock = threading.Lock()


def record(path, entry):
    with lock, open(path, "a") as f:
        f.write(json.dumps({**entry, "time": time.time()}) + "\n")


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
            self.context.set_alpn_protocols(["h2", "http/1.1"] if spec.get("http2") else ["http/1.1"])
            self.context.sni_callback = self._remember_sni
        self.sni = {}
        self.services = {}  # ID: the registration's body, with "registry"
        self.changed = threading.Condition(lock)  # the first registration
        # One for each service's held looks, so that a change wakes its own
        # looks alone: hundreds of supervisors hold one each.
        self.looks = {}
        self.connections = set()
        self.watch_served = 0
        self.pass_served = 0
        self.first_registration = None
        self.gone = False  # see then_gone
        self.per_address = {}  # source address: its open connections, with "limit"
        self.accepted = 0  # connections so far: each request's record names its own

    def bind(self):
        family = socket.AF_INET6 if ":" in self.spec["host"] else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((self.spec["host"], self.spec["port"]))
        # Room for every client of a benchmark that starts them all at once.
        self.sock.listen(1024)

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
        while not self.gone:
            sock = self.sock
            if sock is None:  # down for a while: see the event "down"
                time.sleep(0.05)
                continue
            try:
                conn, peer = sock.accept()
            except OSError:
                continue
            # As a real agent's server does: an answer is not held back for
            # the client's delayed ACK.
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            refused = False
            limit = self.spec.get("limit")
            if limit:
                with lock:
                    count = self.per_address.get(peer[0], 0)
                    refused = count >= limit["connections"]
                    if not refused:
                        self.per_address[peer[0]] = count + 1
                if refused and limit.get("refuse", "close") == "close":
                    record(self.record_path, {"listener": self.spec["name"], "event": "refused", "address": peer[0]})
                    conn.close()
                    continue
            with lock:
                self.connections.add(conn)
                self.accepted += 1
                number = self.accepted
            threading.Thread(target=self.handle, args=(conn, peer[0], refused, number), daemon=True).start()

    def look_changed(self, sid):
        """Called with the lock held: wakes the looks held at `sid`."""
        if sid in self.looks:
            self.looks[sid].notify_all()

    def all_changed(self):
        for condition in self.looks.values():
            condition.notify_all()

    def drop_connections(self):
        with lock:
            dropped = list(self.connections)
        for conn in dropped:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def run_events(self):
        with lock:
            while self.first_registration is None:
                self.changed.wait()
            start = self.first_registration
        for event in sorted(self.spec.get("events", []), key=lambda e: e.get("at", 0)):
            time.sleep(max(0, start + event.get("at", 0) - time.monotonic()))
            while event.get("once_exists") and not os.path.exists(event["once_exists"]):
                time.sleep(0.05)
            record(self.record_path, {"listener": self.spec["name"], "event": event["do"]})
            if event["do"] == "forget":
                # As a restart: what comes on a new connection finds nothing,
                # and the held looks end with their connections.
                with lock:
                    self.services.clear()
                self.drop_connections()
                with lock:
                    self.all_changed()
            elif event["do"] == "remove":
                with lock:
                    self.services.pop(event["id"], None)
                    self.look_changed(event["id"])
            elif event["do"] == "overwrite":
                with lock:
                    self.services[event["id"]] = event["body"].encode()
                    self.look_changed(event["id"])
            elif event["do"] == "down":
                sock, self.sock = self.sock, None
                sock.shutdown(socket.SHUT_RDWR)
                sock.close()
                self.drop_connections()
                if event.get("forget"):
                    with lock:
                        self.services.clear()
                        self.all_changed()
                time.sleep(event["for"])
                self.bind()
                record(self.record_path, {"listener": self.spec["name"], "event": "up"})

    def churn(self):
        flip = 0
        while True:
            time.sleep(self.spec["churn"])
            flip ^= 1
            with lock:
                for sid, body in self.services.items():
                    self.services[sid] = body.rstrip() + b" " * flip
                self.all_changed()

    def knows_check(self, cid):
        """Called with the lock held. A check named as the agent names a
        service's own ("service:ID", "service:ID:N") is known while that
        service is registered, so that many supervisors' passes each see
        their own loss; any other while any service is."""
        if cid.startswith("service:"):
            rest = cid[len("service:"):]
            return rest in self.services or rest.rpartition(":")[0] in self.services
        return bool(self.services)

    def registry_reply(self, method, target, body, token=None):
        """The reply of a listener that remembers, or None for the script's."""
        path, _, query = target.partition("?")
        params = dict(p.partition("=")[::2] for p in query.split("&") if p)
        if path == "/v1/agent/service/register":
            return None
        if path.startswith("/v1/agent/service/deregister/"):
            sid = urllib.parse.unquote(path.rsplit("/", 1)[1])
            with lock:
                known = self.services.pop(sid, None) is not None
                self.look_changed(sid)
            return {"status": 200} if known else {"status": 404, "body": f'Unknown service ID "{sid}"'}
        if path.startswith("/v1/agent/service/maintenance/"):
            sid = urllib.parse.unquote(path.rsplit("/", 1)[1])
            with lock:
                known = sid in self.services
            return {"status": 200} if known else {"status": 404, "body": f'No service registered with ID "{sid}"'}
        if path.startswith(("/v1/agent/check/pass/", "/v1/agent/check/fail/")):
            cid = urllib.parse.unquote(path.rsplit("/", 1)[1])
            if self.spec.get("pass_replies"):
                with lock:
                    reply = self.spec["pass_replies"][min(self.pass_served, len(self.spec["pass_replies"]) - 1)]
                    self.pass_served += 1
                if not reply.get("registry"):
                    return reply
            with lock:
                known = self.knows_check(cid)
            time.sleep(self.spec.get("pass_delay", 0))
            return {"status": 200} if known else {"status": 404, "body": f'Unknown check ID "{cid}"'}
        if method == "GET" and path.startswith("/v1/agent/service/"):
            if self.spec.get("watch_replies"):
                with lock:
                    reply = self.spec["watch_replies"][min(self.watch_served, len(self.spec["watch_replies"]) - 1)]
                    self.watch_served += 1
                if not reply.get("registry"):
                    return reply
            if self.spec.get("refuse_token") and self.spec["refuse_token"] == token:
                return {"status": 403, "body": "ACL not found"}
            sid = urllib.parse.unquote(path.rsplit("/", 1)[1])
            wait = 0 if self.spec.get("ignore_wait") else go_seconds(params.get("wait", "0s"))
            if "hash" in params and self.spec.get("hold_looks"):
                time.sleep(wait + self.spec["hold_looks"])
            deadline = time.monotonic() + wait
            with lock:
                condition = self.looks.setdefault(sid, threading.Condition(lock))
                while (sid in self.services and params.get("hash") == content_hash(self.services[sid])
                       and time.monotonic() < deadline):
                    condition.wait(timeout=deadline - time.monotonic())
                if sid not in self.services:
                    return {"status": 404, "body": f"unknown service ID: {sid}"}
                return {"status": 200, "body": self.services[sid].decode("utf-8", "replace"),
                        "headers": [["X-Consul-ContentHash", content_hash(self.services[sid])]]}
        return None

    def handle(self, conn, address, refused, number):
        mode = self.spec.get("mode", "tls")
        if mode == "silent":
            time.sleep(3600)
            return
        alpn = sni = None
        try:
            if self.context:
                raw = conn
                conn = self.context.wrap_socket(conn, server_side=True)
                with lock:
                    self.connections.discard(raw)
                    self.connections.add(conn)
                alpn = conn.selected_alpn_protocol()
                sni = self.sni.pop(id(conn), None)
            meta = {"alpn": alpn, "sni": sni, "peer_port": conn.getpeername()[1], "connection": number}
            if alpn == "h2":
                Http2Session(self, conn, meta, refused).run()
                return
            reader = conn.makefile("rb")
            while self.exchange(conn, reader, meta, refused):
                pass
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            with lock:
                self.connections.discard(conn)
                if self.spec.get("limit") and not refused:
                    self.per_address[address] -= 1
            try:
                conn.close()
            except OSError:
                pass

    def exchange(self, conn, reader, meta, refused=False):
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
        if refused:
            self.note(method, target, version, headers, body, meta, refused=conn.getpeername()[0])
            payload = TOO_MANY_CONNECTIONS.encode()
            conn.sendall(b"HTTP/1.1 429 Too Many Requests\r\nContent-Type: text/plain; charset=utf-8\r\n"
                         b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(payload) + payload)
            return False
        reply = self.decide(method, target, version, headers, body, meta)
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
        if reply.get("cut_body"):
            conn.sendall(head + payload[:len(payload) // 2])
            time.sleep(0.3)  # read by the client before the reset, which would drop it unread
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        if reply.get("stall_body"):
            conn.sendall(head + payload[:len(payload) // 2])
            time.sleep(3600)
        conn.sendall(head + payload)
        if reply.get("then_gone"):
            self.go()
            return False
        return lower.get("connection", "").lower() != "close"

    def note(self, method, target, version, headers, body, meta, refused=None):
        """`refused`: the source address of a connection past the limit."""
        record(self.record_path, {
            "listener": self.spec["name"], "method": method, "target": target, "version": version,
            "headers": headers, "body": base64.b64encode(body).decode(), **meta,
            **({"refused": refused} if refused else {}),
        })

    def go(self):
        """Stops listening: see then_gone."""
        self.gone = True
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()

    def decide(self, method, target, version, headers, body, meta):
        """Records a request and makes its reply, in either protocol: the
        registry's answer or the script's, once its hold and delay are over."""
        self.note(method, target, version, headers, body, meta)
        lower = {k.lower(): v for k, v in headers}
        reply = self.registry_reply(method, target, body, lower.get("x-consul-token")) \
            if self.spec.get("registry") else None
        if self.spec.get("echo_token") and target.startswith(self.spec["echo_token"]):
            reply = {"status": 403, "body": f'ACL not found for token "{lower.get("x-consul-token", "")}"'}
        if reply is None:
            reply = self.next_reply()
            if reply.get("hold"):
                time.sleep(reply["hold"])
            if self.spec.get("registry") and target.startswith("/v1/agent/service/register") and \
                    reply.get("status", 200) == 200 and not reply.get("stall") and not reply.get("close"):
                document = json.loads(body)
                with lock:
                    sid = document.get("ID") or document["Name"]
                    self.services[sid] = body
                    self.look_changed(sid)
                    if self.first_registration is None:
                        self.first_registration = time.monotonic()
                        self.changed.notify_all()
                if reply.get("hold"):
                    record(self.record_path, {"listener": self.spec["name"], "event": "applied"})
        time.sleep(reply.get("delay", 0))
        return reply


class Http2Session:
    """One HTTP/2 connection. One thread owns the TLS socket, reading frames
    and writing what is queued; each request is answered on a thread of its
    own, so that a held look holds no other stream, and queues its answer
    under the session's lock."""

    def __init__(self, listener, sock, meta, refused):
        self.listener, self.sock, self.meta, self.refused = listener, sock, meta, refused
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.lock = threading.Condition()
        self.streams = {}  # stream ID: [headers, body] until the request has ended
        self.reset = set()  # streams that the client gave up
        self.closing = False
        self.wake_read, self.wake_write = os.pipe()

    def wake(self):
        with self.lock:  # not once the session has closed its pipe
            if self.wake_write is not None:
                os.write(self.wake_write, b"x")

    def run(self):
        try:
            with self.lock:
                self.conn.initiate_connection()
            # poll, not select: a benchmark's hundreds of sessions have
            # descriptors past select's 1024.
            waits = select.poll()
            waits.register(self.sock, select.POLLIN)
            waits.register(self.wake_read, select.POLLIN)
            while not self.closing:
                self.flush()
                ready = {fd for fd, _ in waits.poll(1000)}
                if self.wake_read in ready:
                    os.read(self.wake_read, 4096)
                if self.sock.fileno() in ready or self.sock.pending():
                    data = self.sock.recv(65536)
                    if not data:
                        return
                    with self.lock:
                        events = self.conn.receive_data(data)
                        for event in events:
                            self.on(event)
            self.flush()
        finally:
            with self.lock:
                os.close(self.wake_read)
                os.close(self.wake_write)
                self.wake_write = None

    def flush(self):
        with self.lock:
            data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def on(self, event):
        """Called with the lock held."""
        if isinstance(event, h2.events.RequestReceived):
            self.streams[event.stream_id] = [event.headers, b""]
        elif isinstance(event, h2.events.DataReceived):
            self.streams[event.stream_id][1] += event.data
            self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            headers, body = self.streams.pop(event.stream_id)
            threading.Thread(target=self.answer, args=(event.stream_id, headers, body), daemon=True).start()
        elif isinstance(event, h2.events.StreamReset):
            self.reset.add(event.stream_id)
            self.streams.pop(event.stream_id, None)
        elif isinstance(event, h2.events.WindowUpdated):
            self.lock.notify_all()
        elif isinstance(event, h2.events.ConnectionTerminated):
            self.closing = True

    def answer(self, stream, headers, body):
        pseudo = {k: v for k, v in headers if k.startswith(":")}
        plain = [[k, v] for k, v in headers if not k.startswith(":")]
        method, target = pseudo.get(":method", ""), pseudo.get(":path", "")
        if self.refused:
            self.listener.note(method, target, "HTTP/2", plain, body, self.meta, refused=self.sock.getpeername()[0])
            reply = {"status": 429, "body": TOO_MANY_CONNECTIONS,
                     "headers": [["Content-Type", "text/plain; charset=utf-8"]], "then_close": True}
        else:
            reply = self.listener.decide(method, target, "HTTP/2", plain, body, self.meta)
        if reply.get("stall"):
            return
        if reply.get("close"):
            return self.close()
        payload = reply.get("body", "").encode()
        names = [(k.lower(), str(v)) for k, v in reply.get("headers", [])]
        if not reply.get("head_only") and "content-length" not in dict(names):
            names.append(("content-length", str(len(payload))))
        if reply.get("head_only"):
            payload = b""
        elif reply.get("cut_body") or reply.get("stall_body"):
            payload = payload[:len(payload) // 2]
        ends = not (reply.get("head_only") or reply.get("cut_body") or reply.get("stall_body"))
        try:
            with self.lock:
                if stream in self.reset:
                    return
                self.conn.send_headers(stream, [(":status", str(reply.get("status", 200))), *names],
                                       end_stream=ends and not payload)
                while payload:
                    room = min(self.conn.local_flow_control_window(stream), self.conn.max_outbound_frame_size)
                    if room <= 0:
                        self.wake()
                        self.lock.wait(1.0)
                        continue
                    chunk, payload = payload[:room], payload[room:]
                    self.conn.send_data(stream, chunk, end_stream=ends and not payload)
                if reply.get("cut_body"):
                    self.conn.reset_stream(stream)
        except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
            return
        self.wake()
        if reply.get("head_only") or reply.get("then_close"):
            self.close()
        if reply.get("then_gone"):
            self.listener.go()
            self.close()

    def close(self):
        with self.lock:
            self.conn.close_connection()
            self.closing = True
        self.wake()


def go_seconds(text):
    """A wait as the agent reads it: "300s", "3333ms", "5m"."""
    for unit, scale in (("ms", 0.001), ("s", 1), ("m", 60)):
        if text.endswith(unit) and text[:-len(unit)].replace(".", "", 1).isdigit():
            return float(text[:-len(unit)]) * scale
    return 0.0


def content_hash(body):
    return hashlib.sha256(body).hexdigest()[:16]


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
        if listener.spec.get("events"):
            threading.Thread(target=listener.run_events, daemon=True).start()
        if listener.spec.get("churn"):
            threading.Thread(target=listener.churn, daemon=True).start()
    if dns_sock:
        threading.Thread(target=dns_loop, args=(dns_sock, config["dns"], config["record"]), daemon=True).start()
    open(config["ready"], "w").close()
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
