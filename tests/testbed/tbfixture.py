"""Helpers of the test-bed tests: start the appliance simulator, talk to it with curl, drive its
control channel. The tests run inside testbed/sandbox (see CMakeLists.txt)."""

import json
import os
import resource
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = os.environ.get("VELMORA_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
TESTBED = os.path.join(SOURCE_DIR, "testbed")
sys.path.insert(0, os.path.join(TESTBED, "appliance"))
import control_client  # noqa: E402

STATE_DIR = os.environ.get("VELMORA_TESTBED_STATE", "/run/velmora-testbed")
CURL_LIMIT = "20"


def in_sandbox():
    return os.environ.get("VELMORA_SANDBOX") == "1"


def running(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        # The process ended between the open and the read, or before either.
        return False


class Simulator:
    """A running simulator. fd_limit: the simulator runs with that many file descriptors at most
    (as under "ulimit -n"); watch_pid: the process whose end stops it (default: this one)."""

    def __init__(self, scenario=None, fd_limit=None, watch_pid=None):
        command = [os.path.join(TESTBED, "appliance", "start"), "--watch-pid",
                   str(watch_pid or os.getpid())]
        if scenario is not None:
            path = os.path.join(STATE_DIR, "scenario-%d.json" % os.getpid())
            with open(path, "w", encoding="utf-8") as f:
                json.dump(scenario, f)
            command += ["--scenario", path]
        limit = None
        if fd_limit is not None:
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (fd_limit, fd_limit))
        out = subprocess.run(command, check=True, stdout=subprocess.PIPE, timeout=90,
                             preexec_fn=limit).stdout
        self.info = json.loads(out)
        self.port = self.info["port"]
        self.ca = self.info["ca_file"]
        self.apps = {a["name"]: a for a in self.info["appliances"]}

    def stop(self):
        """Stops the simulator and waits until its process has ended. One that has stopped
        already (its control channel refuses, or closed on the request) is stopped too."""
        try:
            self.control("POST", "/shutdown")
        except control_client.ControlError:
            pass
        deadline = time.monotonic() + 30
        while running(self.info["pid"]):
            if time.monotonic() > deadline:
                raise AssertionError("the simulator did not stop on POST /shutdown")
            time.sleep(0.02)

    def control(self, method, path, body=None):
        """The JSON reply of a control request; raises control_client.ControlError."""
        data = json.dumps(body).encode() if body is not None else None
        return json.loads(control_client.request(self.info["control"], method, path, data, timeout=20))

    def control_raw(self, method, path, body=None):
        """(HTTP status, JSON reply) of a control request, also when it is refused."""
        try:
            return 200, self.control(method, path, body)
        except control_client.ControlError as e:
            if e.status is None:
                raise
            return e.status, json.loads(e.text)

    def url(self, address, path):
        return "https://%s:%d%s" % (address, self.port, path)


class Reply:
    def __init__(self, exit_code, status, headers, body):
        self.exit_code = exit_code
        self.status = status
        self.headers = headers          # list of (name, value)
        self.body = body

    def json(self):
        return json.loads(self.body)

    def header_values(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]


def curl(url, method="GET", data=None, headers=(), cacert=None, max_time=CURL_LIMIT, extra=()):
    """One request with the curl command (no URL globbing, no proxy); never raises on failure."""
    body_file = tempfile.NamedTemporaryFile(dir=STATE_DIR, prefix="curl-body-")
    command = ["curl", "-sS", "-g", "--noproxy", "*", "--max-time", str(max_time), "-X", method,
               "-D", "/dev/stdout", "-o", body_file.name]
    if cacert:
        command += ["--cacert", cacert]
    for h in headers:
        command += ["-H", h]
    if data is not None:
        command += ["--data-binary", data]
    command += list(extra)
    command.append(url)
    proc = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=float(max_time) + 10)
    status, headers = None, []
    for line in proc.stdout.decode("utf-8", "replace").splitlines():
        if line.startswith("HTTP/"):
            status, headers = int(line.split()[1]), []
        elif ":" in line:
            k, v = line.split(":", 1)
            headers.append((k.strip(), v.strip()))
    with body_file:
        body = body_file.read().decode("utf-8", "replace")
    return Reply(proc.returncode, status, headers, body)


class Session:
    """A logged-in client of one appliance address, as the plug-in holds it."""

    def __init__(self, sim, address, user, password):
        self.sim = sim
        self.address = address
        body = json.dumps({"password": password, "scope": "0", "username": user},
                          sort_keys=True, separators=(",", ":")) + "\n"
        self.login_reply = curl(sim.url(address, "/arrayDesk/rest//sessions"), "POST", body,
                                ["Content-Type: application/json", "charsets: utf-8"], sim.ca)
        try:
            data = self.login_reply.json().get("data", {})
        except ValueError:
            data = {}
        self.deviceid = data.get("deviceid")
        self.token = data.get("iTalloToken")
        cookies = self.login_reply.header_values("Set-Cookie")
        self.cookie = cookies[0].split(";")[0].strip() if cookies else None

    def request(self, method, resource, body=None, address=None, **kw):
        headers = ["iTalloToken: %s" % self.token, "Cookie: %s" % self.cookie]
        if method != "GET":
            headers += ["Content-Type: application/json", "charsets: utf-8"]
        data = None if body is None else json.dumps(body, sort_keys=True, separators=(",", ":")) + "\n"
        url = self.sim.url(address or self.address, "/arrayDesk/rest/%s/%s" % (self.deviceid, resource))
        return curl(url, method, data, headers, self.sim.ca, **kw)
