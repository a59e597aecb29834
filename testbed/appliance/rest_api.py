"""The REST management interface of one simulated appliance, as the plug-in uses it.

Login: POST "/arrayDesk/rest//sessions" (two slashes) with the JSON body
{"password": s, "scope": "0", "username": s}; the reply carries "data"."deviceid",
"data"."iTalloToken" and a "Set-Cookie" header. Every other request goes to
"/arrayDesk/rest/<deviceid>/<resource>" with the headers "iTalloToken" and "Cookie" of a live
session, else the reply is the session error (option session_error_code, -401 by default).

Every reply is the envelope {"data": ..., "error": {"code": int, "description": text}}, with
"data" left out where there is nothing to return. A resource is matched as the client sent it,
path and query byte for byte (raw "[", "]", "::", "%20and%20" where the resource texts have them,
no other encoding, parameters in their order): RESOURCES lists the texts. Any other text, under
the device root, is answered 404 and recorded as a violation (control channel GET /violations),
so that a test can assert that the client sent only the appliance's own texts. In filters
"FIELD:text" selects records whose field contains text, "FIELD::text" those equal to it;
"range=[a-b]" returns records a to b-1.

Request bodies are checked strictly: a POST must say "Content-Type: application/json", and its body
must hold exactly the members the plug-in sends, with their JSON types; a body in another byte
form than the compact one with its members in name order and a final line feed is a violation.
"""

import json
import re

import copy_tasks
import model
from model import BAD_CREDENTIALS, BAD_PARAMETER, NOT_FOUND, ALREADY_EXISTS

PREFIX = "/arrayDesk/rest/"
LOGIN_PATH = PREFIX + "/sessions"


class Reply:
    def __init__(self, status=200, payload=None, raw=None, headers=None):
        self.status = status
        self.payload = payload      # JSON value, serialised when sent
        self.raw = raw              # bytes sent verbatim instead of payload
        self.headers = headers or []

    def body(self):
        if self.raw is not None:
            return self.raw
        return json.dumps(self.payload, separators=(",", ":")).encode("utf-8")

    def code(self):
        try:
            return self.payload["error"]["code"]
        except (TypeError, KeyError):
            return None


class Request:
    def __init__(self, appliance, address, port, method, path, headers, body):
        self.appliance = appliance
        self.address = address
        self.port = port
        self.method = method
        self.path = path
        self.headers = headers      # list of (name, value), as received
        self.body = body            # bytes
        self.sim = None             # set while a resource handler runs (violations of the body)
        self.entry = {}

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


def envelope(code=0, description="0", data=None, with_data=False, status=200):
    payload = {"error": {"code": code, "description": description}}
    if with_data or data is not None:
        payload["data"] = data
    return Reply(status=status, payload=payload)


def ok(data=None):
    return envelope(data=data, with_data=data is not None)


def error(code, description, status=200):
    return envelope(code, description, status=status)


class BadRequest(Exception):
    pass


def contains(records, field, text):
    return [r for r in records if text in str(r.get(field, ""))]


def equal(records, field, text):
    return [r for r in records if str(r.get(field, "")) == text]


def canonical_body(value):
    """The one form of a body the plug-in writes: compact, members in ascending name order, a
    final line feed."""
    return (json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
            + "\n").encode("utf-8")


def parse_body(req, members):
    """The body as a JSON object with exactly these members of these types. A body in another
    byte form than canonical_body is served, and recorded as a violation."""
    try:
        value = json.loads(req.body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise BadRequest("body is not JSON")
    if req.sim is not None and req.body != canonical_body(value):
        req.sim.violation(req.entry, "body not in the compact sorted form with a final line feed: %r"
                          % req.body[:200])
    if not isinstance(value, dict) or set(value) != set(members):
        raise BadRequest("body members must be %s" % ", ".join(sorted(members)))
    for name, kind in members.items():
        v = value[name]
        if kind is int and (isinstance(v, bool) or not isinstance(v, int)):
            raise BadRequest("%s must be an integer" % name)
        if kind is not int and not isinstance(v, kind):
            raise BadRequest("%s must be of type %s" % (name, kind.__name__))
    return value


def check_path(path):
    parts = path.split("/")
    if not path.startswith("/") or ".." in parts or "\0" in path or path == "/":
        raise BadRequest("invalid path %r" % path)


# ---- login and sessions -------------------------------------------------------------------------

def login(sim, req):
    app = req.appliance
    try:
        body = parse_body(req, {"password": str, "scope": str, "username": str})
        if body["scope"] != "0":
            raise BadRequest("scope must be \"0\"")
    except BadRequest as e:
        sim.count("logins_failed", req.address)
        return error(BAD_PARAMETER, str(e))
    with sim.lock:
        if app.users.get(body["username"]) != body["password"]:
            sim.count("logins_failed", req.address)
            return error(BAD_CREDENTIALS, "The user name or password is incorrect.")
        token, cookie = app.new_session(req.address, body["username"])
    sim.count("logins_ok", req.address)
    reply = ok({"deviceid": app.deviceid, "iTalloToken": token, "username": body["username"]})
    reply.headers.append(("Set-Cookie", "%s=%s; path=/; secure; HttpOnly" % (model.COOKIE_NAME, cookie)))
    return reply


def session_valid(app, req):
    token = req.header("iTalloToken")
    session = app.sessions.get(token) if token else None
    if session is None:
        return False
    cookies = [c.strip() for c in (req.header("Cookie") or "").split(";")]
    if "%s=%s" % (model.COOKIE_NAME, session["cookie"]) not in cookies:
        return False
    if app.options["sessions_bound_to_address"] and session["address"] != req.address:
        return False
    return True


# ---- resources ----------------------------------------------------------------------------------

def filesystem_records(sim, app):
    """The file systems' records; the directories are measured outside the lock."""
    with sim.lock:
        rows = app.capacity_figures()
    return [{"ID": ident, "NAME": name, "TYPE": "40", "CAPACITY": str(capacity),
             "AVAILABLECAPCITY": str(model.available_sectors(capacity, pinned, limit, path))}
            for ident, name, capacity, pinned, limit, path in rows]


def get_filesystems_by_type(sim, req, match):
    return ok(contains(filesystem_records(sim, req.appliance), "NAME", match.group(1))[0:64])


def get_filesystem_by_name(sim, req, match):
    return ok(equal(filesystem_records(sim, req.appliance), "NAME", match.group(1)))


def get_replication_pairs(sim, req, match):
    with sim.lock:
        records = [dict(p, LOCALRESTYPE=p.get("LOCALRESTYPE", "40")) for p in req.appliance.replication_pairs]
    records = contains(equal(records, "LOCALRESTYPE", "40"), "LOCALRESNAME", match.group(1))
    return ok(records[0:100])


def relation_record(app, r):
    return {"id": r["id"], "copyType": app.styled(r["copyType"]),
            "localFileSystemName": r["localFileSystemName"],
            "remoteFileSystemName": r["remoteFileSystemName"],
            "remoteDeviceId": app.styled(r["remoteDeviceId"]), "copyDirect": app.styled(r["copyDirect"])}


def get_relations(sim, req, match):
    app = req.appliance
    with sim.lock:
        records = [relation_record(app, r) for r in app.relations]
    return ok(equal(records, "localFileSystemName", match.group(1)))


def create_relation(sim, req, match):
    body = parse_body(req, {"copyDirect": int, "copyType": int, "localFileSystemName": str,
                            "remoteDeviceId": int, "remoteFileSystemName": str})
    if body["copyType"] != 1 or body["copyDirect"] not in (0, 1):
        raise BadRequest("copyType must be 1 and copyDirect 0 or 1")
    app = req.appliance
    with sim.lock:
        if body["localFileSystemName"] not in app.filesystems:
            return error(NOT_FOUND, "The file system %s does not exist." % body["localFileSystemName"])
        if not any(str(d["ID"]) == str(body["remoteDeviceId"]) for d in app.listed_remote_devices()):
            return error(NOT_FOUND, "The remote device %d does not exist." % body["remoteDeviceId"])
        peer = sim.peer_of(app, body["remoteDeviceId"])
        if peer is not None and body["remoteFileSystemName"] not in peer.filesystems:
            return error(NOT_FOUND, "The remote file system %s does not exist."
                         % body["remoteFileSystemName"])
        same = [r for r in app.relations
                if all(r[k] == body[k] for k in ("localFileSystemName", "remoteDeviceId",
                                                  "remoteFileSystemName", "copyDirect"))]
        if same and app.options["duplicate_relations"] != "allow":
            return error(ALREADY_EXISTS, "The file copy relation already exists.")
        relation = dict(body)
        relation["id"] = app.new_relation_id()
        app.relations.append(relation)
    return ok()


def delete_relation(sim, req, match):
    ident = match.group(1)
    app = req.appliance
    with sim.lock:
        for i, r in enumerate(app.relations):
            if r["id"] == ident:
                del app.relations[i]
                return ok()
    return error(NOT_FOUND, "The file copy relation %s does not exist." % ident)


def start_task(sim, req, match):
    body = parse_body(req, {"compressEnable": bool, "localFileSystemName": str, "localPath": str,
                            "remoteDeviceId": int, "remoteFileSystemName": str, "remotePath": str})
    check_path(body["localPath"])
    check_path(body["remotePath"])
    app = req.appliance
    with sim.lock:
        if body["localFileSystemName"] not in app.filesystems:
            return error(NOT_FOUND, "The file system %s does not exist." % body["localFileSystemName"])
        relation = None
        for r in app.relations:
            if (r["localFileSystemName"] == body["localFileSystemName"] and r["copyDirect"] == 0 and
                    r["remoteDeviceId"] == body["remoteDeviceId"] and
                    r["remoteFileSystemName"] == body["remoteFileSystemName"]):
                relation = r
        if relation is None and app.options["strict_task_relation"]:
            return error(NOT_FOUND, "No file copy relation from %s to %s on device %d."
                         % (body["localFileSystemName"], body["remoteFileSystemName"],
                            body["remoteDeviceId"]))
        task = model.Task(app.new_task_id(), app, body, relation["id"] if relation else None)
        app.tasks[task.ident] = task
        app.task_history.append(task)
    copy_tasks.start(sim, app, task)
    return ok({"id": task.ident})


def show_task(sim, req, match):
    body = parse_body(req, {"id": str})
    app = req.appliance
    with sim.lock:
        task = app.tasks.get(body["id"])
    if task is None:
        return ok([])
    status = copy_tasks.query_status(task)
    return ok([{"id": task.ident, "copyProgress": app.styled(task.progress),
                "fileCopyStatus": app.styled(status), "localPath": task.local_path,
                "remotePath": task.remote_path}])


def delete_task(sim, req, match):
    ident = match.group(1)
    app = req.appliance
    with sim.lock:
        task = app.tasks.pop(ident, None)
    if task is None:
        return error(NOT_FOUND, "The file copy task %s does not exist." % ident)
    copy_tasks.cancel(task)
    return ok()


def get_remote_devices(sim, req, match):
    app = req.appliance
    with sim.lock:
        return ok([{"ID": d["ID"], "SN": d["SN"], "NAME": d.get("NAME", "")}
                   for d in app.listed_remote_devices()])


# The resource texts the appliance serves below "/arrayDesk/rest/<deviceid>/", matched against the
# raw text of the request line (path and query as sent, nothing decoded or reordered). A name in a
# filter is sent unescaped, so it holds no "&" and no "%".
NAME = r"([^&%]*)"
ID = r"([^/?&%]+)"
RESOURCES = [
    ("GET", r"filesystem\?range=\[0-64\]&filter=NAME:" + NAME, get_filesystems_by_type),
    ("GET", r"filesystem\?filter=NAME::" + NAME, get_filesystem_by_name),
    ("GET", r"REPLICATIONPAIR\?range=\[0-100\]&filter=LOCALRESTYPE::40%20and%20LOCALRESNAME:" + NAME,
     get_replication_pairs),
    ("GET", r"file_copy\?filter=localFileSystemName::" + NAME, get_relations),
    ("POST", r"file_copy", create_relation),
    ("DELETE", r"file_copy/" + ID + r"(?:\?forceDeleteOnDemandCfg=1)?", delete_relation),
    ("POST", r"file_copy_task", start_task),
    ("POST", r"file_copy_task/showFileCopyTask", show_task),
    ("DELETE", r"file_copy_task/" + ID, delete_task),
    ("GET", r"remote_device", get_remote_devices),
]
RESOURCES = [(method, re.compile(pattern), handler) for method, pattern, handler in RESOURCES]


def resource(sim, req, entry, resource_text):
    """Dispatches the raw "<resource>[?query]" text below the device root."""
    for method, pattern, handler in RESOURCES:
        match = pattern.fullmatch(resource_text)
        if match and method == req.method:
            req.sim, req.entry = sim, entry
            try:
                return handler(sim, req, match)
            except BadRequest as e:
                return error(BAD_PARAMETER, str(e))
    if req.method == "DELETE" and resource_text.split("?")[0] in ("file_copy/", "file_copy_task/"):
        reason = "DELETE of %s without an id" % resource_text.split("/")[0]
    else:
        reason = "%s of a resource text the appliance does not serve: %s" % (req.method, resource_text)
    sim.violation(entry, reason)
    return error(NOT_FOUND, "Unknown resource %s %s." % (req.method, resource_text), status=404)


def handle(sim, req, entry):
    """Reply to one request (faults already applied by the caller)."""
    if req.method == "POST" and not (req.header("Content-Type") or "").startswith("application/json"):
        return error(BAD_PARAMETER, "The content type must be application/json.", status=415)
    if req.path == LOGIN_PATH:
        if req.method != "POST":
            return error(BAD_PARAMETER, "Login needs POST.", status=405)
        return login(sim, req)
    if not req.path.startswith(PREFIX):
        return error(NOT_FOUND, "Unknown resource %s." % req.path, status=404)
    deviceid, sep, resource_path = req.path[len(PREFIX):].partition("/")
    if not sep or deviceid == "":
        return error(NOT_FOUND, "Unknown resource %s." % req.path, status=404)
    app = req.appliance
    with sim.lock:
        valid = deviceid == app.deviceid and session_valid(app, req)
        code = app.options["session_error_code"]
    if not valid:
        return error(code, "The session does not exist or has expired.")
    return resource(sim, req, entry, resource_path)
