"""State of the simulated appliances: file systems, sessions, file-copy relations and tasks, and
the simulator-wide request log, counters, violations, fault rules and task behaviours.

One lock (Simulator.lock) guards all of it; handlers hold it only while they read or change
state, never while they wait or walk a directory.
"""

import collections
import copy
import os
import re
import secrets
import threading
import time

# Entries of the request log that are kept; older ones are dropped (their seq numbers stay used).
REQUEST_LOG_LIMIT = 10000
# What the request log shows instead of a login password.
PASSWORD_MARKER = "<password removed>"

# Options of an appliance; a scenario or the control channel may change each. The defaults refuse
# nothing that the plug-in's sequences may do; the stricter settings are the test bed's own choices
# (a real appliance may or may not behave so) for tests that want them.
DEFAULT_OPTIONS = {
    # error code of the envelope for a missing, wrong or expired session (-401, 1077949058,
    # 1073793620 make the plug-in log in again; any other code does not)
    "session_error_code": -401,
    # a session is valid only on the management address where it was made
    "sessions_bound_to_address": False,
    # "allow" or "refuse" (code 1003) a second file-copy relation with the same four members
    "duplicate_relations": "allow",
    # "numbers" or "strings": JSON type of the numeric members of relations, devices and tasks
    "value_style": "numbers",
    # a task start is refused (code 1002) unless a relation local fs -> (remote device, remote fs)
    # with copyDirect 0 exists
    "strict_task_relation": False,
    # the appliance lists itself among its remote devices (a copy between two of its own file
    # systems); false leaves it out (the scenario's "remote_devices", when given, is kept as is)
    "remote_device_self": True,
    # a task creates missing parent directories of its destination
    "create_dirs": True,
    # a task whose source file is empty fails (status 1)
    "empty_source_fails": False,
}

# Error codes of the envelope (made up for the simulator; only 0 and the session codes matter
# to the plug-in).
OK = 0
BAD_PARAMETER = 1001
NOT_FOUND = 1002
ALREADY_EXISTS = 1003
BAD_CREDENTIALS = 1011
COOKIE_NAME = "session"


class FileSystem:
    def __init__(self, ident, name, capacity, available=None):
        self.ident = ident
        self.name = name
        self.capacity = int(capacity)        # 512-byte sectors
        self.available = None if available is None else int(available)
        self.size_limit = None               # bytes of the tmpfs mounted on its directory, if any


def used_bytes(path):
    """Bytes in the files below path (walks the tree: call it without the simulator's lock)."""
    total = 0
    for directory, _, files in os.walk(path):
        for f in files:
            try:
                st = os.lstat(os.path.join(directory, f))
            except OSError:
                continue
            total += st.st_size
    return total


def available_sectors(capacity, pinned, size_limit, path):
    """Free 512-byte sectors of a file system: the pinned figure when there is one, the free space
    of its own size-limited mount when it has one, else its capacity less the bytes stored."""
    if pinned is not None:
        return pinned
    if size_limit is not None:
        try:
            st = os.statvfs(path)
            return st.f_bavail * st.f_frsize // 512
        except OSError:
            return 0
    return max(0, capacity - (used_bytes(path) + 511) // 512)


class Task:
    def __init__(self, ident, appliance, body, relation_id):
        self.ident = ident
        self.appliance = appliance
        self.local_fs = body["localFileSystemName"]
        self.local_path = body["localPath"]
        self.remote_device_id = body["remoteDeviceId"]
        self.remote_fs = body["remoteFileSystemName"]
        self.remote_path = body["remotePath"]
        self.compress = body["compressEnable"]
        self.relation_id = relation_id
        self.behaviour = {}
        self.status = 0            # what the copy itself reached: 0 running, 1 failed, 2 done
        self.progress = 0
        self.error = ""
        self.queries = 0
        self.reported = []         # statuses answered to queries, in order
        self.deleted = False
        self.created = time.time()
        self.ended = None
        self.finished = threading.Event()
        self.cancel = threading.Event()
        self.queued = False        # queued by the appliance, not yet running
        self.release = threading.Event()
        self.query_lock = threading.Lock()   # queries of one task may come in on several threads

    def describe(self):
        return {"id": self.ident, "localFileSystemName": self.local_fs, "localPath": self.local_path,
                "remoteDeviceId": self.remote_device_id, "remoteFileSystemName": self.remote_fs,
                "remotePath": self.remote_path, "compressEnable": self.compress,
                "relationId": self.relation_id, "status": self.status, "progress": self.progress,
                "error": self.error, "queries": self.queries, "reported": list(self.reported),
                "deleted": self.deleted, "queued": self.queued, "behaviour": self.behaviour}


class Appliance:
    def __init__(self, index, desc, root, options):
        self.index = index
        self.name = desc["name"]
        self.deviceid = desc["deviceid"]
        self.addresses = list(desc["addresses"])
        self.logic_ips = list(desc.get("logic_ips", []))
        self.users = dict(desc.get("users", {}))
        self.root = root
        self.options = dict(DEFAULT_OPTIONS)
        self.options.update(options)
        self.options.update(desc.get("options", {}))
        self.filesystems = {}
        self.next_fs = 1
        for fs in desc.get("filesystems", []):
            self.add_filesystem(fs["NAME"], fs.get("CAPACITY", 2097152), fs.get("AVAILABLECAPCITY"))
        self.replication_pairs = [dict(p) for p in desc.get("replication_pairs", [])]
        self.remote_devices = []   # filled by the simulator once every appliance is known
        self.sessions = {}         # token -> {"cookie", "address", "user"}
        self.relations = []
        self.next_relation = 1
        self.tasks = {}            # id -> Task, until deleted
        self.task_history = []     # every task ever started, in order
        self.next_task = 1

    def add_filesystem(self, name, capacity, available=None):
        if name not in self.filesystems:
            self.filesystems[name] = FileSystem(str(self.next_fs), name, capacity, available)
            self.next_fs += 1
        else:
            fs = self.filesystems[name]
            fs.capacity = int(capacity)
            fs.available = None if available is None else int(available)
        os.makedirs(self.fs_dir(name), exist_ok=True)

    def fs_dir(self, name):
        return os.path.join(self.root, name)

    def used_bytes(self, name):
        return used_bytes(self.fs_dir(name))

    def capacity_figures(self):
        """(id, name, capacity, pinned available or None, size limit, directory) of every file
        system, taken under the simulator's lock; available_sectors works on them without it."""
        return [(fs.ident, fs.name, fs.capacity, fs.available, fs.size_limit, self.fs_dir(fs.name))
                for fs in self.filesystems.values()]

    def available_sectors(self, fs):
        return available_sectors(fs.capacity, fs.available, fs.size_limit, self.fs_dir(fs.name))

    def new_session(self, address, user):
        token = secrets.token_hex(16)
        cookie = secrets.token_hex(16)
        self.sessions[token] = {"cookie": cookie, "address": address, "user": user}
        return token, cookie

    def new_relation_id(self):
        ident = str(self.index * 1000 + self.next_relation)
        self.next_relation += 1
        return ident

    def new_task_id(self):
        ident = str(self.index * 100000 + self.next_task)
        self.next_task += 1
        return ident

    def listed_remote_devices(self):
        """The remote devices as the appliance lists them (option remote_device_self)."""
        if self.options["remote_device_self"]:
            return list(self.remote_devices)
        return [d for d in self.remote_devices if d["SN"] != self.deviceid]

    def styled(self, value):
        """Numbers as the appliance's value style wants them in replies."""
        return str(value) if self.options["value_style"] == "strings" else value

    def describe(self):
        return {
            "name": self.name, "deviceid": self.deviceid, "addresses": self.addresses,
            "logic_ips": self.logic_ips, "root": self.root, "options": dict(self.options),
            "filesystems": {n: {"path": self.fs_dir(n), "CAPACITY": fs.capacity,
                                "AVAILABLECAPCITY": fs.available, "size_limit": fs.size_limit}
                            for n, fs in self.filesystems.items()},
            "replication_pairs": copy.deepcopy(self.replication_pairs),
            "remote_devices": copy.deepcopy(self.remote_devices),
            "sessions": len(self.sessions),
            "relations": copy.deepcopy(self.relations),
            "tasks": [t.describe() for t in self.task_history],
        }


class Simulator:
    def __init__(self):
        self.lock = threading.RLock()
        self.shutdown = threading.Event()
        self.appliances = []
        self.by_address = {}
        self.requests = collections.deque()
        self.request_log_limit = REQUEST_LOG_LIMIT
        self.next_request = 1
        self.violations = []
        self.faults = []
        self.next_fault = 1
        self.task_behaviours = []
        self.down = set()
        self.counters = {"requests": {}, "logins_ok": {}, "logins_failed": {},
                         "tls_failures": {}, "connections": {}, "accept_retries": {}}

    def add_appliance(self, appliance):
        self.appliances.append(appliance)
        for a in appliance.addresses:
            self.by_address[a] = appliance

    def appliance(self, name):
        for a in self.appliances:
            if a.name == name:
                return a
        return None

    def by_deviceid(self, deviceid):
        for a in self.appliances:
            if a.deviceid == deviceid:
                return a
        return None

    def peer_of(self, appliance, remote_device_id):
        """The simulated appliance that `appliance` lists under that remote-device id."""
        for d in appliance.listed_remote_devices():
            if str(d["ID"]) == str(remote_device_id):
                return self.by_deviceid(d["SN"])
        return None

    def count(self, counter, key):
        with self.lock:
            table = self.counters[counter]
            table[key] = table.get(key, 0) + 1

    def log_request(self, entry):
        with self.lock:
            entry["seq"] = self.next_request
            self.next_request += 1
            self.requests.append(entry)
            while len(self.requests) > self.request_log_limit:
                self.requests.popleft()

    def violation(self, entry, reason):
        with self.lock:
            self.violations.append({"seq": entry.get("seq"), "address": entry.get("address"),
                                    "method": entry.get("method"), "path": entry.get("path"),
                                    "reason": reason})

    def add_fault(self, rule):
        """Adds a rule that rules.check_fault accepted."""
        with self.lock:
            rule = dict(rule)
            rule["id"] = self.next_fault
            self.next_fault += 1
            self.faults.append(rule)
            return rule["id"]

    def take_fault(self, appliance, address, method, path, is_login):
        """First fault rule that matches the request; uses up one of its count."""
        with self.lock:
            for rule in self.faults:
                if rule.get("count") is not None and rule["count"] <= 0:
                    continue
                if "appliance" in rule and rule["appliance"] != appliance.name:
                    continue
                if "address" in rule and rule["address"] != address:
                    continue
                if "method" in rule and rule["method"] != method:
                    continue
                if "login" in rule and bool(rule["login"]) != is_login:
                    continue
                if "path_contains" in rule and rule["path_contains"] not in path:
                    continue
                if "path_regex" in rule and not re.search(rule["path_regex"], path):
                    continue
                if rule.get("skip", 0) > 0:  # this matching request passes untouched
                    rule["skip"] -= 1
                    continue
                if rule.get("count") is not None:
                    rule["count"] -= 1
                return dict(rule)
        return None

    def take_task_behaviour(self, task):
        with self.lock:
            for rule in self.task_behaviours:
                if rule.get("count") is not None and rule["count"] <= 0:
                    continue
                if "appliance" in rule and rule["appliance"] != task.appliance.name:
                    continue
                if "path_contains" in rule and not (rule["path_contains"] in task.local_path or
                                                    rule["path_contains"] in task.remote_path):
                    continue
                if rule.get("count") is not None:
                    rule["count"] -= 1
                return dict(rule)
        return {}
