#!/usr/bin/python3
"""Velmora appliance simulator: serves the REST management interface of one or more appliances
over HTTPS on loopback addresses, from a JSON scenario.

  simulator.py --state-dir DIR [--scenario FILE] [--port N] [--control-port N] [--watch-pid PID]

In DIR it makes a test CA and the appliances' certificates (tls/), one directory per appliance
holding its file systems (fs/<appliance>/<file system>/), simulator.log, and, once every
listener is up, info.json: pid, port, control URL, CA file and the appliances with their
addresses, users and file-system directories. With VELMORA_TESTBED_STATE set (inside
testbed/sandbox) it also publishes its exports for the mount and Rivelink stand-ins. It stops on
SIGTERM or SIGINT, on POST /shutdown of the control channel, and when the --watch-pid process ends.

Scenario (default-scenario.json is an example):
  {"port": 0 (any free port; every appliance listens on the same one),
   "request_log_limit": N (entries of the request log kept, default model.REQUEST_LOG_LIMIT),
   "options": {...}  (defaults of every appliance, see model.DEFAULT_OPTIONS),
   "appliances": [{
      "name": "A", "deviceid": "SIMDEV0000000A",
      "addresses": ["127.0.0.11", ...]      management addresses, loopback only
      "logic_ips": ["127.0.1.11", ...]      further addresses that export the file systems over NFS
      "users": {"name": "password"},
      "filesystems": [{"NAME": "OST_FS1", "CAPACITY": sectors, "AVAILABLECAPCITY": sectors,
                       "SIZE_LIMIT": bytes}]
                                            (available capacity: by default CAPACITY less the
                                            bytes stored in the directory; with SIZE_LIMIT the
                                            directory is a tmpfs of that size, CAPACITY its size
                                            and the available capacity its real free space)
      "replication_pairs": [{"ID", "ISPRIMARY", "LOCALRESNAME", "REMOTEDEVICENAME", "REMOTERESNAME"}]
                                            (for a pair whose ISPRIMARY is not "true", the
                                            directory .snapshot/rep_<d1>_<d2> of the file system)
      "remote_devices": [{"ID": "7", "peer": "B"} or {"ID": "9", "SN": "...", "NAME": "..."}]
                                            (default: every appliance, itself included, ID = its
                                            position; option remote_device_self hides itself)
      "relations": [{"localFileSystemName", "remoteFileSystemName", "remoteDeviceId",
                     "copyDirect", "copyType"}]
      "cert_addresses": [...]               IP names of the certificate (default: "addresses")
      "options": {...}}]}
"""

import argparse
import json
import os
import signal
import ssl
import sys
import threading

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.realpath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "lib")]

import control  # noqa: E402
import copy_tasks  # noqa: E402
import fs_tools  # noqa: E402
import listeners  # noqa: E402
import model  # noqa: E402
import rules  # noqa: E402
import tlsca  # noqa: E402
import testbed_common as common  # noqa: E402

DEFAULT_SCENARIO = os.path.join(HERE, "default-scenario.json")


class SimulatorApp:
    def __init__(self, scenario, state_dir):
        self.scenario = scenario
        self.state_dir = os.path.abspath(state_dir)
        self.sim = model.Simulator()
        self.listeners = []
        self.contexts = {}
        self.control_server = None
        self.info = None
        self.exports_file = None
        self.limited_dirs = set()    # directories with a tmpfs of the simulator's own
        if os.environ.get("VELMORA_TESTBED_STATE"):
            self.exports_file = os.path.join(common.state_path("exports.d"),
                                             os.path.basename(self.state_dir) + ".json")

    # ---- set-up ---------------------------------------------------------------------------------

    def build(self):
        options = self.scenario.get("options", {})
        self.sim.request_log_limit = int(self.scenario.get("request_log_limit",
                                                           model.REQUEST_LOG_LIMIT))
        for index, desc in enumerate(self.scenario["appliances"], start=1):
            for key in ("name", "deviceid", "addresses"):
                if key not in desc:
                    raise SystemExit("scenario: appliance %d lacks %r" % (index, key))
            for a in desc["addresses"] + desc.get("logic_ips", []):
                if not a.startswith("127."):
                    raise SystemExit("scenario: address %s is not a loopback address" % a)
            root = os.path.join(self.state_dir, "fs", desc["name"])
            app = model.Appliance(index, desc, root, options)
            os.makedirs(root, exist_ok=True)
            self.sim.add_appliance(app)
        for app, desc in zip(self.sim.appliances, self.scenario["appliances"]):
            app.remote_devices = self.remote_devices(app, desc)
            for r in desc.get("relations", []):
                self.add_relation(app, r)
            self.make_snapshot_dirs(app)
            for fs in desc.get("filesystems", []):
                if fs.get("SIZE_LIMIT") is not None:
                    try:
                        self.limit_size(app, fs["NAME"], int(fs["SIZE_LIMIT"]))
                    except fs_tools.FsError as e:
                        raise SystemExit("scenario: %s" % e)

    def remote_devices(self, app, desc):
        if "remote_devices" not in desc:
            return [{"ID": str(peer.index), "SN": peer.deviceid, "NAME": peer.name}
                    for peer in self.sim.appliances]
        devices = []
        for d in desc["remote_devices"]:
            peer = self.sim.appliance(d["peer"]) if "peer" in d else None
            devices.append({"ID": str(d["ID"]), "SN": peer.deviceid if peer else d["SN"],
                            "NAME": peer.name if peer else d.get("NAME", "")})
        return devices

    def make_snapshot_dirs(self, app):
        """The snapshot directory through which a replication target's file system is mounted."""
        for pair in app.replication_pairs:
            ident = str(pair.get("ID", ""))
            name = pair.get("LOCALRESNAME", "")
            if pair.get("ISPRIMARY") == "true" or not ident or name not in app.filesystems:
                continue
            suffix = fs_tools.replication_suffix(ident)
            if suffix:
                os.makedirs(os.path.join(app.fs_dir(name), ".snapshot", suffix), exist_ok=True)

    def limit_size(self, app, name, size):
        """A tmpfs of size bytes on the file system's directory (see fs_tools.limit_size)."""
        with self.sim.lock:
            fs = app.filesystems.get(name)
            if fs is None:
                raise control.ControlError("appliance %s has no file system %r" % (app.name, name))
            mounted = fs.size_limit is not None
        try:
            fs_tools.limit_size(app.fs_dir(name), size, mounted)
        except (fs_tools.FsError, OSError) as e:
            raise control.ControlError("cannot limit %s of %s to %d bytes: %s"
                                       % (name, app.name, size, e))
        self.limited_dirs.add(app.fs_dir(name))
        with self.sim.lock:
            fs.size_limit = size
            fs.capacity = size // 512
            fs.available = None
        return {"path": app.fs_dir(name), "CAPACITY": size // 512}

    def replicate(self, app, name, pair_id=None):
        """Copies the file system's content into the snapshot directory of each secondary of its
        primary replication pairs, on the appliance that the pair names."""
        with self.sim.lock:
            if name not in app.filesystems:
                raise control.ControlError("appliance %s has no file system %r" % (app.name, name))
            jobs = []
            for pair in app.replication_pairs:
                if (pair.get("ISPRIMARY") != "true" or pair.get("LOCALRESNAME") != name or
                        (pair_id is not None and str(pair.get("ID")) != str(pair_id))):
                    continue
                peer = self.pair_peer(pair.get("REMOTEDEVICENAME", ""))
                suffix = fs_tools.replication_suffix(pair.get("ID", ""))
                remote = pair.get("REMOTERESNAME", "")
                if peer is None or suffix is None or remote not in peer.filesystems:
                    raise control.ControlError(
                        "replication pair %s of %s: no simulated file system %r on %r"
                        % (pair.get("ID"), app.name, remote, pair.get("REMOTEDEVICENAME")))
                jobs.append((peer, remote, os.path.join(peer.fs_dir(remote), ".snapshot", suffix)))
        if not jobs:
            raise control.ControlError("%s of %s is the primary of no replication pair%s"
                                       % (name, app.name, "" if pair_id is None else " " + str(pair_id)))
        done = []
        for peer, remote, target in jobs:
            try:
                files = fs_tools.replicate(app.fs_dir(name), target)
            except OSError as e:
                raise control.ControlError("cannot replicate %s of %s into %s: %s"
                                           % (name, app.name, target, e))
            done.append({"appliance": peer.name, "filesystem": remote, "directory": target,
                         "files": files})
        return {"replicated": done}

    def pair_peer(self, remote_name):
        """The appliance a replication pair names: by management address, name or device id."""
        for peer in self.sim.appliances:
            if remote_name in peer.addresses or remote_name in (peer.name, peer.deviceid):
                return peer
        return None

    def add_relation(self, app, r):
        relation = {"copyType": int(r.get("copyType", 1)),
                    "localFileSystemName": r["localFileSystemName"],
                    "remoteFileSystemName": r["remoteFileSystemName"],
                    "remoteDeviceId": int(r["remoteDeviceId"]), "copyDirect": int(r["copyDirect"])}
        relation["id"] = app.new_relation_id()
        app.relations.append(relation)
        return relation["id"]

    def make_certificates(self):
        tls_dir = os.path.join(self.state_dir, "tls")
        os.makedirs(tls_dir, exist_ok=True)
        self.ca_file = tlsca.make_ca(tls_dir, "ca", "Velmora appliance simulator test CA")
        self.other_ca_file = tlsca.make_ca(tls_dir, "other-ca", "Unrelated test CA")
        descs = {s["name"]: s for s in self.scenario["appliances"]}
        for app in self.sim.appliances:
            names = descs[app.name].get("cert_addresses", app.addresses)
            cert, key = tlsca.make_server_cert(tls_dir, "ca", "appliance-%s" % app.name, names)
            ctx = ssl_context(cert, key)
            self.contexts[app.name] = ctx

    def open_listeners(self, port):
        """Every management address on one port (the plug-in has one port for all appliances)."""
        for _ in range(20):
            chosen = port
            opened = []
            try:
                for app in self.sim.appliances:
                    for address in app.addresses:
                        listener = listeners.Listener(self.sim, app, address, chosen,
                                                      self.contexts[app.name])
                        listener.open()
                        chosen = listener.port
                        opened.append(listener)
                self.listeners = opened
                self.port = chosen
                return
            except OSError as e:
                for listener in opened:
                    listener.close()
                if port != 0:
                    raise SystemExit("cannot listen on port %d: %s" % (port, e))
        raise SystemExit("cannot find one free port for every management address")

    def write_info(self, control_port):
        self.info = {
            "pid": os.getpid(), "port": self.port, "state_dir": self.state_dir,
            "control": "http://127.0.0.1:%d" % control_port, "ca_file": self.ca_file,
            "other_ca_file": self.other_ca_file, "exports_file": self.exports_file,
            "appliances": [{"name": a.name, "deviceid": a.deviceid, "addresses": a.addresses,
                            "logic_ips": a.logic_ips, "users": a.users, "root": a.root,
                            "filesystems": {n: a.fs_dir(n) for n in a.filesystems}}
                           for a in self.sim.appliances],
        }
        common.write_json(os.path.join(self.state_dir, "info.json"), self.info)

    def write_exports(self):
        if not self.exports_file:
            return
        exports = {"nfs": {}, "rivelink": {}, "down": sorted(self.sim.down)}
        for app in self.sim.appliances:
            for a in app.addresses + app.logic_ips:
                exports["nfs"][a] = app.root
            for a in app.addresses:
                exports["rivelink"][a] = app.root
        common.write_json(self.exports_file, exports)

    # ---- control channel ------------------------------------------------------------------------

    def appliance_arg(self, body, required=True):
        name = body.get("appliance")
        if name is None and not required:
            return None
        app = self.sim.appliance(name)
        if app is None:
            raise control.ControlError("unknown appliance %r" % name)
        return app

    def control(self, method, path, query, body):
        sim = self.sim
        if (method, path) == ("GET", "/info"):
            return self.info
        if (method, path) == ("GET", "/requests"):
            since = int(query.get("since", ["0"])[0])
            with sim.lock:
                return [dict(e) for e in sim.requests if e["seq"] > since]
        if (method, path) == ("GET", "/violations"):
            with sim.lock:
                return list(sim.violations)
        if (method, path) == ("DELETE", "/violations"):
            with sim.lock:
                sim.violations.clear()
            return {}
        if (method, path) == ("GET", "/counters"):
            with sim.lock:
                return json.loads(json.dumps(sim.counters))
        if (method, path) == ("GET", "/state"):
            with sim.lock:
                return {"appliances": {a.name: a.describe() for a in sim.appliances},
                        "violations": list(sim.violations), "down": sorted(sim.down)}
        if (method, path) == ("POST", "/faults"):
            self.check_rule(rules.check_fault, body)
            return {"id": sim.add_fault(body)}
        if (method, path) == ("GET", "/faults"):
            with sim.lock:
                return list(sim.faults)
        if (method, path) == ("DELETE", "/faults"):
            with sim.lock:
                sim.faults.clear()
            return {}
        if (method, path) == ("POST", "/task-behaviour"):
            self.check_rule(rules.check_task_behaviour, body)
            with sim.lock:
                sim.task_behaviours.append(dict(body))
            return {}
        if (method, path) == ("DELETE", "/task-behaviour"):
            with sim.lock:
                sim.task_behaviours.clear()
            return {}
        if (method, path) == ("POST", "/release-tasks"):
            app = self.appliance_arg(body, required=False)
            with sim.lock:
                queued = [t for a in ([app] if app else sim.appliances) for t in a.task_history if t.queued]
            for task in queued:
                copy_tasks.release(task)
            return {"released": [t.ident for t in queued]}
        if (method, path) == ("POST", "/address"):
            return self.set_address(body["address"], bool(body.get("down", True)))
        if (method, path) == ("POST", "/expire-sessions"):
            app = self.appliance_arg(body, required=False)
            with sim.lock:
                for a in ([app] if app else sim.appliances):
                    a.sessions.clear()
            return {}
        if (method, path) == ("POST", "/filesystem"):
            app = self.appliance_arg(body)
            with sim.lock:
                if body.get("remove"):
                    app.filesystems.pop(body["NAME"], None)
                else:
                    app.add_filesystem(body["NAME"], body.get("CAPACITY", 2097152),
                                       body.get("AVAILABLECAPCITY"))
            return {}
        if (method, path) == ("POST", "/options"):
            app = self.appliance_arg(body)
            with sim.lock:
                for key, value in body.items():
                    if key == "appliance":
                        continue
                    if key not in model.DEFAULT_OPTIONS:
                        raise control.ControlError("unknown option %r" % key)
                    app.options[key] = value
            return {}
        if (method, path) == ("POST", "/size-limit"):
            app = self.appliance_arg(body)
            size = body.get("bytes")
            if not isinstance(size, int) or isinstance(size, bool) or size <= 0:
                raise control.ControlError("bytes must be a whole number above 0")
            return self.limit_size(app, body.get("NAME"), size)
        if (method, path) == ("POST", "/replicate"):
            app = self.appliance_arg(body)
            return self.replicate(app, body.get("NAME"), body.get("pair"))
        if (method, path) == ("POST", "/relations"):
            app = self.appliance_arg(body)
            with sim.lock:
                return {"id": self.add_relation(app, body)}
        if (method, path) == ("POST", "/replication-pairs"):
            app = self.appliance_arg(body)
            with sim.lock:
                app.replication_pairs = [dict(p) for p in body["pairs"]]
                self.make_snapshot_dirs(app)
            return {}
        if (method, path) == ("POST", "/shutdown"):
            return control.AfterReply({}, self.stop)
        raise control.ControlError("unknown control request %s %s" % (method, path))

    def check_rule(self, check, body):
        try:
            check(body, [a.name for a in self.sim.appliances])
        except rules.RuleError as e:
            raise control.ControlError("rule refused: %s" % e)

    def set_address(self, address, down):
        with self.sim.lock:
            if down:
                self.sim.down.add(address)
            else:
                self.sim.down.discard(address)
        for listener in self.listeners:
            if listener.address == address:
                listener.close() if down else listener.open()
        self.write_exports()
        return {}

    # ---- life -----------------------------------------------------------------------------------

    def stop(self):
        self.sim.shutdown.set()

    def run(self, port, control_port, watch_pid):
        self.build()
        self.make_certificates()
        self.open_listeners(port)
        self.control_server = control.serve(control_port, self)
        self.write_exports()
        self.write_info(self.control_server.server_address[1])
        if watch_pid:
            threading.Thread(target=watch, args=(watch_pid, self), daemon=True).start()
        self.sim.shutdown.wait()
        for listener in self.listeners:
            listener.close()
        self.control_server.shutdown()
        for directory in sorted(self.limited_dirs):
            fs_tools.unmount(directory)
        if self.exports_file:
            try:
                os.unlink(self.exports_file)
            except OSError:
                pass


def ssl_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    return ctx


def process_start_time(pid):
    """Start time of the process (field 22 of its stat), None when there is no such process.
    Other failures to read it (no file descriptor left, say) raise OSError: they say nothing
    about the process."""
    try:
        with open("/proc/%d/stat" % pid, "r", encoding="ascii", errors="replace") as f:
            text = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    try:
        return text.rsplit(")", 1)[1].split()[19]
    except IndexError:
        return None


def watch(pid, app, interval=0.5):
    """Stops the simulator when the process that started it is gone (or its pid was reused), and
    only then."""
    start, failing = None, False
    while not app.sim.shutdown.is_set():
        try:
            now = process_start_time(pid)
        except OSError as e:
            if not failing:
                listeners.log("cannot read the state of process %d: %s; retrying" % (pid, e))
            failing = True
        else:
            failing = False
            if start is None:
                start = now
            if now is None or now != start:
                listeners.log("process %d is gone; stopping" % pid)
                app.stop()
                return
        app.sim.shutdown.wait(interval)


def main():
    parser = argparse.ArgumentParser(description="Velmora appliance simulator")
    parser.add_argument("--scenario", default=DEFAULT_SCENARIO)
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--port", type=int, default=None, help="port of every appliance (0: any)")
    parser.add_argument("--control-port", type=int, default=0)
    parser.add_argument("--watch-pid", type=int, default=0)
    args = parser.parse_args()
    with open(args.scenario, "r", encoding="utf-8") as f:
        scenario = json.load(f)
    os.makedirs(args.state_dir, exist_ok=True)
    app = SimulatorApp(scenario, args.state_dir)
    signal.signal(signal.SIGTERM, lambda *_: app.stop())
    signal.signal(signal.SIGINT, lambda *_: app.stop())
    port = args.port if args.port is not None else int(scenario.get("port", 0))
    app.run(port, args.control_port, args.watch_pid)


if __name__ == "__main__":
    main()
