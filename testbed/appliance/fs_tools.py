"""Work on the directories that hold the simulated file systems: a size limit (a tmpfs of that size
mounted on the directory, so that writes through an LSU mount really run out of space and the
free space really shrinks), and the replication of one file system into the snapshot directory of
its secondary on a peer.

The size limit mounts with the real mount command and so needs root in a private mount namespace
(testbed/sandbox). The simulator unmounts its limits when it stops.
"""

import os
import shutil
import subprocess

REAL_MOUNT = "/usr/bin/mount"
REAL_UMOUNT = "/usr/bin/umount"


class FsError(Exception):
    pass


def replication_suffix(pair_id):
    """"rep_<d1>_<d2>": the two halves of the hexadecimal pair ID (the first one length/2 digits
    long) as signed 64-bit numbers in decimal, as the plug-in names the snapshot directory; None
    for an ID that does not read so."""
    pair_id = str(pair_id)
    half = len(pair_id) // 2
    values = []
    for text in (pair_id[:half], pair_id[half:]):
        try:
            value = int(text, 16) & ((1 << 64) - 1)
        except ValueError:
            return None
        values.append(value - (1 << 64) if value >= 1 << 63 else value)
    return "rep_%d_%d" % tuple(values)


def _run(argv):
    proc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    if proc.returncode != 0:
        raise FsError("%s: %s" % (" ".join(argv), proc.stdout.strip()))


def _copy_contents(source, dest, skip=()):
    for name in os.listdir(source):
        if name in skip:
            continue
        src = os.path.join(source, name)
        dst = os.path.join(dest, name)
        if os.path.isdir(src) and not os.path.islink(src):
            shutil.copytree(src, dst, symlinks=True)
        else:
            shutil.copy2(src, dst, follow_symlinks=False)


def _clear(directory):
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


def limit_size(directory, size, mounted):
    """Gives directory a size limit of size bytes: a tmpfs of that size mounted on it, holding
    what the directory held. mounted: True when the directory already has such a tmpfs (its size
    changes in place). Mounts of the directory made before keep the old, unlimited directory."""
    if size <= 0:
        raise FsError("the size limit must be above 0 bytes")
    if mounted:
        _run([REAL_MOUNT, "-o", "remount,size=%d" % size, directory])
        return
    aside = directory + ".before-size-limit"
    os.rename(directory, aside)
    try:
        os.mkdir(directory, 0o755)
        _run([REAL_MOUNT, "-t", "tmpfs", "-o", "size=%d,mode=0755" % size,
              "velmora-sim-" + os.path.basename(directory), directory])
    except (OSError, FsError):
        if os.path.isdir(directory):
            os.rmdir(directory)
        os.rename(aside, directory)
        raise
    try:
        _copy_contents(aside, directory)
    except OSError as e:
        unmount(directory)
        os.rmdir(directory)
        os.rename(aside, directory)
        raise FsError("the file system's content does not fit in %d bytes: %s" % (size, e))
    shutil.rmtree(aside)


def unmount(directory):
    subprocess.run([REAL_UMOUNT, "-l", directory], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def is_transient(name):
    """Names that a replica leaves out: snapshot directories and copies still in progress."""
    return name == ".snapshot" or (name.startswith(".") and ".copying-" in name)


def replicate(source, target):
    """Makes target (created when missing) hold a copy of the files below source, as they are now:
    images, the event directory and everything else but snapshot directories and copies in
    progress. What target held before goes. Returns the copied files' paths relative to target."""
    os.makedirs(target, exist_ok=True)
    _clear(target)
    copied = []
    for directory, dirs, files in os.walk(source):
        dirs[:] = sorted(d for d in dirs if not is_transient(d))
        relative = os.path.relpath(directory, source)
        into = target if relative == "." else os.path.join(target, relative)
        os.makedirs(into, exist_ok=True)
        for name in sorted(files):
            if is_transient(name):
                continue
            shutil.copy2(os.path.join(directory, name), os.path.join(into, name),
                         follow_symlinks=False)
            copied.append(os.path.normpath(os.path.join(relative, name)))
    return copied
