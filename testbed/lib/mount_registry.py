"""Registry of the mounts that the stand-ins made, and the mount listing built from it.

There is no NFS client and no Rivelink client here: an NFS or Rivelink mount becomes a real bind
mount of the simulated file system's directory. A bind mount shows the underlying source in the
kernel's table, so the stand-ins record what the mount should look like (source, type, options)
under its mount point and its kernel mount id, and `mount` without arguments prints the kernel
table with those records put in. A record marked dead stays listed after its mount and its
directory are gone, as a hung NFS mount does.

Registry file (mounts.json in the test-bed state directory), guarded by an flock:
  {"<mount point>": {"source": s, "type": t, "options": o, "mount_id": n, "dead": bool}}
"""

import os
import re
import subprocess

import testbed_common as common

REAL_MOUNT = "/usr/bin/mount"
REAL_UMOUNT = "/usr/bin/umount"


def registry_path():
    return common.state_path("mounts.json")


def normalise_target(path):
    """Mount points as the kernel table prints them: absolute, no trailing slash, links resolved."""
    return os.path.realpath(os.path.abspath(path))


def _unescape(field):
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), field)


def kernel_mounts():
    """The mounts of this mount namespace, in table order."""
    mounts = []
    with open("/proc/self/mountinfo", "r", encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            fields = line.split()
            sep = fields.index("-")
            vfs_opts = fields[5].split(",")
            super_opts = fields[sep + 3].split(",") if len(fields) > sep + 3 else []
            if "ro" in super_opts:  # e.g. an overlay without an upper layer
                vfs_opts = ["ro" if o == "rw" else o for o in vfs_opts]
            opts = vfs_opts + [o for o in super_opts if o not in vfs_opts and o not in ("rw", "ro")]
            mounts.append({
                "id": int(fields[0]),
                "target": _unescape(fields[4]),
                "type": fields[sep + 1],
                "source": _unescape(fields[sep + 2]),
                "options": ",".join(opts),
            })
    return mounts


def top_mount_id(target):
    """Kernel id of the mount that is visible at target, or None."""
    found = None
    for m in kernel_mounts():
        if m["target"] == target:
            found = m["id"]  # later entries are mounted over earlier ones
    return found


def load():
    return common.read_json(registry_path(), {})


def save(registry):
    common.write_json(registry_path(), registry)


def lock():
    return common.locked(registry_path())


def live_ids():
    return {m["id"] for m in kernel_mounts()}


def bind(directory, target):
    """Bind-mounts directory on target with the real mount command; (status, stderr)."""
    proc = subprocess.run([REAL_MOUNT, "--bind", directory, target],
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    return proc.returncode, proc.stderr


def lazy_unmount(target):
    proc = subprocess.run([REAL_UMOUNT, "-l", target], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return proc.returncode, proc.stderr


def record(registry, target, source, fstype, options):
    registry[target] = {"source": source, "type": fstype, "options": options,
                        "mount_id": top_mount_id(target), "dead": False}


def entry_state(registry, target, ids=None):
    """"live", "dead" or None (no record, or its mount went away behind the registry's back)."""
    entry = registry.get(target)
    if entry is None:
        return None
    if entry.get("dead"):
        return "dead"
    if ids is None:
        ids = live_ids()
    return "live" if entry.get("mount_id") in ids else None


def listing_lines():
    """The lines `mount` prints: "SRC on DIR type TYPE (OPTIONS)"."""
    registry = load()
    by_id = {e["mount_id"]: (t, e) for t, e in registry.items() if not e.get("dead")}
    lines = []
    for m in kernel_mounts():
        hit = by_id.get(m["id"])
        if hit and hit[0] == m["target"]:
            entry = hit[1]
            lines.append("%s on %s type %s (%s)" % (entry["source"], m["target"], entry["type"],
                                                    entry["options"]))
        else:
            lines.append("%s on %s type %s (%s)" % (m["source"], m["target"], m["type"],
                                                    m["options"]))
    for target, entry in sorted(registry.items()):
        if entry.get("dead"):
            lines.append("%s on %s type %s (%s)" % (entry["source"], target, entry["type"],
                                                    entry["options"]))
    return lines
