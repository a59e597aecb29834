"""Shared helpers of the test-bed stand-in commands.

Every stand-in keeps its state under one directory, the test-bed state directory. Inside
testbed/sandbox it is a fresh tmpfs per sandbox (/run/velmora-testbed); the environment variable
VELMORA_TESTBED_STATE names another one. Files there:

  calls.log        one JSON line per stand-in run: {"cmd": name, "argv": [...], "time": t}
  exports.d/*.json what the appliance simulators export: NFS addresses and Rivelink storage
                   names mapped to the directory that holds their file systems, and the
                   addresses that are down (written by appliance/simulator.py)
  mounts.json      the mount registry of the mount, umount and rivelink stand-ins
  rivelink.json    optional state of the Rivelink stand-in
  netbackup.json   state of the NetBackup command stand-ins

Writers of shared files take an flock on a ".lock" file beside them, since stand-ins run
concurrently when the plug-in is multi-threaded.
"""

import contextlib
import fcntl
import json
import os
import time

DEFAULT_STATE_DIR = "/run/velmora-testbed"


def state_dir():
    return os.environ.get("VELMORA_TESTBED_STATE") or DEFAULT_STATE_DIR


def state_path(name):
    return os.path.join(state_dir(), name)


@contextlib.contextmanager
def locked(path):
    """Holds an exclusive flock on path + ".lock" for the duration of the block."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd = os.open(path + ".lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def read_json(path, default):
    try:
        with open(path, "r", encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def write_json(path, value):
    """Replaces path whole: temporary file, then rename."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = "%s.tmp-%d" % (path, os.getpid())
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=1, sort_keys=True)
        f.write("\n")
    os.replace(tmp, path)


def log_call(cmd, argv, **extra):
    """Appends one record of a stand-in run to calls.log (one write, O_APPEND)."""
    record = {"cmd": cmd, "argv": list(argv), "time": time.time()}
    record.update(extra)
    path = state_path("calls.log")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    line = (json.dumps(record, sort_keys=True) + "\n").encode("utf-8")
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        os.write(fd, line)
    finally:
        os.close(fd)


def read_exports():
    """Merges every exports file: {"nfs": {ip: root}, "rivelink": {name: root}, "down": set}."""
    merged = {"nfs": {}, "rivelink": {}, "down": set()}
    directory = state_path("exports.d")
    try:
        names = sorted(os.listdir(directory))
    except FileNotFoundError:
        return merged
    for name in names:
        if not name.endswith(".json"):
            continue
        data = read_json(os.path.join(directory, name), {})
        merged["nfs"].update(data.get("nfs", {}))
        merged["rivelink"].update(data.get("rivelink", {}))
        merged["down"].update(data.get("down", []))
    return merged


def resolve_export_path(root, path):
    """Joins an exported path ("/fs[/sub...]") to its root; None when it leaves the root."""
    if not path.startswith("/") or "\0" in path:
        return None
    parts = [p for p in path.split("/") if p not in ("", ".")]
    if not parts or ".." in parts:
        return None
    return os.path.join(root, *parts)
