"""HTTPS listeners of the simulated appliances: one listening socket per management address, all on
one port. Each accepted connection gets a thread of its own, which does the TLS handshake and
then serves one request (the reply closes the connection), so a stalled client never holds up
another one.

Fault rules (control channel "faults") act here, before or after the REST handling:
  {"action": "stall", "seconds": s}     read the request, never answer (closed after s seconds,
                                         default: at shutdown)
  {"action": "drop"}                     read the request, close without an answer
  {"action": "delay", "seconds": s}      answer normally after s seconds
  {"action": "reply", "status": n, "body": text | "json": value | "code": c, "description": d,
   "data": value, "headers": [[name, value], ...]}
                                         answer this instead (an envelope when neither body nor
                                         json is given)
  {"action": "expire"}                   drop the appliance's sessions, then handle normally
  {"action": "set_cookie", "values": [...]}
                                         handle normally, with these Set-Cookie headers instead;
                                         "{cookie}" in a value stands for the session's own
                                         "name=value" pair (e.g. ["b=2", "{cookie}; Expires=..."])
  {"action": "patch_data", "data": value | "delete_data": true | "omit_keys": [...],
   "code": c, "description": d, "status": n}
                                         handle normally, then change the reply's "data" and
                                         error members and its HTTP status (a login keeps its
                                         session and cookie)
  {"action": "lose_reply"}               handle normally (the appliance acts: a relation is made,
                                         a task starts, ...), then close the connection without
                                         sending the reply, as when the reply is lost on the way
Rules match on "appliance", "address", "method", "login" (true/false), "path_contains",
"path_regex" (all optional) and act on the next "count" matching requests (default: until cleared),
after letting the first "skip" of them pass (default 0: the Nth matching request is skip N-1).
rules.py checks a rule when it is set and refuses one with an unknown member or a bad value.

Running out of file descriptors (EMFILE, ENFILE) or memory for a thread does not end an accept
loop: it logs the condition once, waits a little (doubling up to MAX_BACKOFF) and accepts again,
and connections that wait meanwhile stay in the listen backlog.
"""

import errno
import http.server
import json
import re
import socket
import ssl
import struct
import sys
import threading
import time
import traceback

import model
import rest_api

MAX_BODY = 1 << 20
IO_TIMEOUT = 60.0
BACKLOG = 256
FIRST_BACKOFF = 0.01
MAX_BACKOFF = 0.5
# Errors of accept() that say the process or the system is short of something for a while.
SHORTAGE = (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM)
# Errors of accept() that concern the one connection only.
CONNECTION_GONE = (errno.ECONNABORTED, errno.EPROTO, errno.EPERM, errno.EINTR, errno.EAGAIN)


def log(message):
    try:
        sys.stderr.write("%s %s\n" % (time.strftime("%H:%M:%S"), message))
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


PASSWORD_MEMBER = re.compile(r'("password"\s*:\s*)"(?:[^"\\]|\\.)*"')


def hide_password(body_text):
    """The login body as sent, with the password's value replaced by a marker."""
    return PASSWORD_MEMBER.sub(lambda m: m.group(1) + json.dumps(model.PASSWORD_MARKER), body_text)


class Listener:
    def __init__(self, sim, appliance, address, port, context):
        self.sim = sim
        self.appliance = appliance
        self.address = address
        self.port = port
        self.context = context
        self.sock = None
        self.lock = threading.Lock()

    def open(self):
        with self.lock:
            if self.sock is not None:
                return
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                sock.bind((self.address, self.port))
                sock.listen(BACKLOG)
            except OSError:
                sock.close()
                raise
            self.port = sock.getsockname()[1]
            self.sock = sock
        threading.Thread(target=self._accept_loop, args=(sock,), daemon=True,
                         name="accept-%s" % self.address).start()

    def close(self):
        with self.lock:
            sock, self.sock = self.sock, None
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()

    def _closed(self, sock):
        with self.lock:
            return self.sock is not sock

    def _accept_loop(self, sock):
        """Accepts until the listener is closed or the simulator stops; nothing else ends it."""
        backoff = 0.0
        while not self.sim.shutdown.is_set() and not self._closed(sock):
            try:
                conn, peer = sock.accept()
            except OSError as e:
                if self._closed(sock) or self.sim.shutdown.is_set():
                    return
                if e.errno in CONNECTION_GONE:
                    continue
                backoff = self._back_off(backoff, "accept on %s:%d failed: %s"
                                         % (self.address, self.port, e))
                continue
            self.sim.count("connections", self.address)
            try:
                threading.Thread(target=self._serve, args=(conn, peer), daemon=True).start()
            except RuntimeError as e:   # no thread to be had: drop this connection, go on
                conn.close()
                backoff = self._back_off(backoff, "cannot serve a connection on %s: %s"
                                         % (self.address, e))
                continue
            if backoff:
                log("accepting on %s:%d again" % (self.address, self.port))
                backoff = 0.0

    def _back_off(self, backoff, message):
        """Logs the first failure of a run of them, then waits a little longer each time."""
        if not backoff:
            log(message + "; retrying")
            self.sim.count("accept_retries", self.address)
        backoff = min(MAX_BACKOFF, backoff * 2 if backoff else FIRST_BACKOFF)
        self.sim.shutdown.wait(backoff)
        return backoff

    def _serve(self, conn, peer):
        conn.settimeout(IO_TIMEOUT)
        try:
            tls = self.context.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError):
            self.sim.count("tls_failures", self.address)
            conn.close()
            return
        try:
            RestHandler(tls, peer, self)
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass


class RestHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VelmoraApplianceSim/1.0"
    sys_version = ""

    def log_message(self, *args):
        pass

    def version_string(self):
        return self.server_version

    def _read_body(self):
        if (self.headers.get("Transfer-Encoding") or "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
                if len(data) > MAX_BODY:
                    raise ValueError("body too large")
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(length) if length > 0 else b""

    def _dispatch(self):
        listener = self.server
        sim = listener.sim
        self.close_connection = True
        try:
            body = self._read_body()
        except ValueError:
            self._send(rest_api.error(rest_api.BAD_PARAMETER, "Bad request body.", status=413))
            return
        req = rest_api.Request(listener.appliance, listener.address, listener.port, self.command,
                               self.path, list(self.headers.items()), body)
        body_text = body.decode("utf-8", "replace")
        if self.path == rest_api.LOGIN_PATH:
            body_text = hide_password(body_text)
        entry = {"time": time.time(), "appliance": listener.appliance.name,
                 "address": listener.address, "port": listener.port, "method": self.command,
                 "path": self.path, "headers": [list(h) for h in req.headers],
                 "body": body_text, "status": None, "code": None, "fault": None}
        sim.log_request(entry)
        sim.count("requests", listener.address)
        rule = sim.take_fault(listener.appliance, listener.address, self.command, self.path,
                              self.path == rest_api.LOGIN_PATH)
        action = rule["action"] if rule else None
        if rule:
            entry["fault"] = rule["id"]
        if action == "stall":
            seconds = rule.get("seconds")
            sim.shutdown.wait(float(seconds) if seconds is not None else None)
            entry["status"] = "stalled"
            return
        if action == "drop":
            entry["status"] = "dropped"
            return
        if action == "delay":
            sim.shutdown.wait(float(rule.get("seconds", 1)))
        if action == "expire":
            with sim.lock:
                listener.appliance.sessions.clear()
        if action == "reply":
            reply = scripted_reply(rule)
        else:
            try:
                reply = rest_api.handle(sim, req, entry)
            except Exception:  # a fault of the simulator itself: say so, keep serving
                traceback.print_exc()
                sys.stderr.flush()
                reply = rest_api.error(rest_api.BAD_PARAMETER, "Simulator fault.", status=500)
        if action == "set_cookie":
            set_cookies(reply, rule.get("values", []))
        if action == "patch_data" and isinstance(reply.payload, dict):
            patch_data(reply.payload, rule)
            if "status" in rule:
                reply.status = int(rule["status"])
        entry["status"] = reply.status
        entry["code"] = reply.code()
        if action == "lose_reply":
            entry["status"] = "reply lost"
            self._lose_connection()
            return
        self._send(reply)

    def _lose_connection(self):
        """Ends the connection at once: the client sees it closed with no byte of a reply."""
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass

    def _send(self, reply):
        body = reply.body()
        self.send_response(reply.status)
        for name, value in reply.headers:
            self.send_header(name, value)
        if not any(n.lower() == "content-type" for n, _ in reply.headers):
            self.send_header("Content-Type", "application/json;charset=UTF-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    do_GET = do_POST = do_DELETE = do_PUT = do_PATCH = do_HEAD = _dispatch


def scripted_reply(rule):
    status = int(rule.get("status", 200))
    headers = [tuple(h) for h in rule.get("headers", [])]
    if "body" in rule:
        return rest_api.Reply(status, raw=rule["body"].encode("utf-8"), headers=headers)
    if "json" in rule:
        return rest_api.Reply(status, raw=json.dumps(rule["json"]).encode("utf-8"), headers=headers)
    reply = rest_api.envelope(rule.get("code", 0), rule.get("description", "scripted reply"),
                              data=rule.get("data"), with_data="data" in rule, status=status)
    reply.headers = headers
    return reply


def set_cookies(reply, values):
    """Replaces the reply's Set-Cookie headers; "{cookie}" stands for the session's own pair."""
    own = [v for k, v in reply.headers if k.lower() == "set-cookie"]
    pair = own[0].split(";")[0] if own else ""
    reply.headers = [h for h in reply.headers if h[0].lower() != "set-cookie"]
    reply.headers += [("Set-Cookie", v.replace("{cookie}", pair)) for v in values]


def patch_data(payload, rule):
    if "code" in rule or "description" in rule:
        error = payload.setdefault("error", {})
        error["code"] = rule.get("code", error.get("code"))
        error["description"] = rule.get("description", error.get("description"))
    if rule.get("delete_data"):
        payload.pop("data", None)
    if "data" in rule:
        payload["data"] = rule["data"]
    for key in rule.get("omit_keys", []):
        data = payload.get("data")
        items = data if isinstance(data, list) else [data]
        for item in items:
            if isinstance(item, dict):
                item.pop(key, None)
