"""Control channel of the simulator: plain HTTP with JSON bodies on 127.0.0.1.

  GET    /info                      addresses, port, CA file, appliances (also info.json)
  GET    /requests[?since=N]        request log (entries with seq > N): address, method, raw path,
                                    headers, body (a login's password replaced by
                                    "<password removed>"), status ("dropped", "stalled",
                                    "reply lost" for those faults), envelope code, fault rule id;
                                    the newest entries only (scenario "request_log_limit")
  GET    /violations                requests that broke the appliance's rules: a resource text it
                                    does not serve as sent (reordered or encoded query, unknown
                                    resource), a DELETE without an id; each {"seq", "address",
                                    "method", "path", "reason"}. A test asserts the list is empty.
  DELETE /violations                empties that list
  GET    /counters                  requests, connections, logins (ok/failed), TLS failures per address
  GET    /state                     every appliance (file systems, relations, tasks with their
                                    statuses and queries, session count) and the violations
  POST   /faults        {rule}      adds a fault rule (see listeners.py); answers {"id": n}; a rule
                                    with an unknown member or a bad value (a regular expression
                                    that does not compile, a count that is no whole number) is
                                    refused (status 400, {"error": "rule refused: ..."})
  GET    /faults                    the rules and their remaining counts
  DELETE /faults                    removes every rule
  POST   /task-behaviour {rule}     scripts the next tasks whose paths match (see copy_tasks.py);
                                    match members "appliance", "path_contains", "count"; checked
                                    as fault rules are
  DELETE /task-behaviour            removes every task behaviour
  POST   /release-tasks {"appliance" (optional)}
                                    lets every queued task (behaviour "queued") of the appliance,
                                    or of all, run; answers {"released": [task ids]}
  POST   /address {"address": a, "down": bool}
                                    takes a management address down (its listener closes, so
                                    connections are refused) or up again; logic IPs and Rivelink
                                    storage names too, for the mount stand-ins
  POST   /expire-sessions {"appliance": name (optional)}
  POST   /filesystem {"appliance", "NAME", "CAPACITY", "AVAILABLECAPCITY" (optional),
                      "remove": bool (optional)}
                                    adds, changes or removes a file system (its directory stays)
  POST   /size-limit {"appliance", "NAME", "bytes"}
                                    mounts a tmpfs of that size on the file system's directory
                                    (its content kept): writes beyond it fail with ENOSPC, CAPACITY
                                    becomes bytes/512 and AVAILABLECAPCITY its real free space.
                                    Set it before the LSU is mounted (a mount made before keeps the
                                    old directory); a second request resizes. Needs testbed/sandbox.
                                    Answers {"path", "CAPACITY"}
  POST   /replicate {"appliance", "NAME", "pair" (optional pair ID)}
                                    what the appliance's replication does for a file system: for
                                    each replication pair of the appliance whose ISPRIMARY is
                                    "true" and LOCALRESNAME is NAME, the content of NAME (images,
                                    ost_event/ost_delete, everything but .snapshot and copies in
                                    progress) replaces that of .snapshot/rep_<d1>_<d2> in the
                                    pair's REMOTERESNAME on the appliance that REMOTEDEVICENAME
                                    names (management address, name or device id); rep_<d1>_<d2>
                                    is the pair ID's two halves in decimal. Answers {"replicated":
                                    [{"appliance", "filesystem", "directory", "files"}]}
  POST   /options {"appliance", option: value, ...}   see model.DEFAULT_OPTIONS
  POST   /relations {"appliance", "localFileSystemName", "remoteFileSystemName",
                     "remoteDeviceId", "copyDirect", "copyType" (optional)}
                                    adds a relation without the checks of the REST interface
  POST   /replication-pairs {"appliance", "pairs": [...]}   replaces the replication pairs
  POST   /shutdown                  stops the simulator
"""

import errno
import http.server
import json
import threading
import time
from urllib.parse import urlsplit, parse_qs


class ControlError(Exception):
    pass


class AfterReply:
    """A control result whose action runs once its reply has been sent whole: a shutdown must
    not cut its own reply short."""

    def __init__(self, value, action):
        self.value = value
        self.action = action


class ControlServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def get_request(self):
        # Out of descriptors, accept fails while the connection stays ready: pause a little
        # instead of spinning (the serve loop itself carries on after the error).
        try:
            return super().get_request()
        except OSError as e:
            if e.errno in (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM):
                time.sleep(0.05)
            raise

    def __init__(self, port, simulator_app):
        self.app = simulator_app
        super().__init__(("127.0.0.1", port), ControlHandler)


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _reply(self, status, value):
        body = (json.dumps(value, indent=1, sort_keys=True) + "\n").encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def _dispatch(self):
        url = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            body = json.loads(raw.decode("utf-8")) if raw.strip() else {}
            if not isinstance(body, dict):
                raise ControlError("the body must be a JSON object")
            result = self.server.app.control(self.command, url.path, parse_qs(url.query), body)
            after = None
            if isinstance(result, AfterReply):
                result, after = result.value, result.action
            try:
                self._reply(200, result)
                self.wfile.flush()
            finally:
                if after is not None:
                    after()
        except ControlError as e:
            self._reply(400, {"error": str(e)})
        except (ValueError, KeyError, TypeError) as e:
            self._reply(400, {"error": "%s: %s" % (type(e).__name__, e)})

    do_GET = do_POST = do_DELETE = _dispatch


def serve(port, simulator_app):
    server = ControlServer(port, simulator_app)
    threading.Thread(target=server.serve_forever, daemon=True, name="control").start()
    return server
