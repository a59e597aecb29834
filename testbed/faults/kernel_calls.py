"""The kernel's count of a clean pass: the act runs under strace (one output file per thread), and
every system call on a watched path that the traced process made is set against the calls the
injector counted in the same run. A call the kernel saw and the injector did not is one no case can
fail: the sweep reports it unless testbed/faults/known_unseen.txt lists it.

The commands the process runs (gzip in a log rotation, the mount command) are traced too (-f), and
kept apart by program: the injector acts in the process it was loaded for only (see README.md, "The
kernel's count"), so their calls are not set against its count; they are listed per program
(command_calls), and their writes, flushes and renames are put in order with the injector's trace
(both carry the wall-clock time of each call) for the publishing and durability rules.
"""
import glob
import os
import re
import signal
import subprocess
import tempfile
import time

# The system calls traced, and the class each one is compared in. The injector's open and readdir
# kinds are one class here: a folder is opened by open() or opendir() alike, and opendir's count
# covers the getdents calls of its readdir calls.
CLASSES = {
    "open": "open", "openat": "open", "openat2": "open", "creat": "open", "getdents64": "open", "getdents": "open",
    "read": "read", "pread64": "read", "readv": "read", "preadv": "read", "preadv2": "read",
    "write": "write", "pwrite64": "write", "writev": "write", "pwritev": "write", "pwritev2": "write",
    "fsync": "fsync", "fdatasync": "fsync",
    "rename": "rename", "renameat": "rename", "renameat2": "rename",
    "unlink": "unlink", "unlinkat": "unlink", "rmdir": "unlink",
    "mkdir": "mkdir", "mkdirat": "mkdir",
    "flock": "flock", "close": "close",
    "stat": "stat", "lstat": "stat", "newfstatat": "stat", "statx": "stat", "fstat": "fstat",
    "ftruncate": "truncate", "truncate": "truncate", "lseek": "seek",
    "chmod": "chmod", "fchmod": "chmod", "fchmodat": "chmod",
    "access": "access", "faccessat": "access", "faccessat2": "access",
    "link": "link", "linkat": "link",
    # calls the injector has no kind for: every one on a watched path is unseen
    "symlink": "other", "symlinkat": "other", "utimensat": "other", "fallocate": "other",
    "copy_file_range": "other", "sendfile": "other", "sync_file_range": "other",
}
KIND_CLASS = {"readdir": "open"}  # the injector's kinds, as classes (the others are their own)
SPAWNS = ("clone", "clone3", "fork", "vfork")
EXECS = ("execve", "execveat")

LINE = re.compile(r"^(?:\d+\.\d+ )?(\w+)\((.*)\)\s+=\s+(-?\d+|\?)")
WHEN = re.compile(r"^(\d+\.\d+) ")
FD_ARG = re.compile(r"^(-?\d+|AT_FDCWD)(?:<([^>]*)>)?")
STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')


def strace_argv(out, env):
    """The command's prefix: strace writing OUT.TID per thread (a SIGTERM makes it detach), env
    (the injector's settings) given to the traced command only (strace must not load the injector)."""
    argv = ["strace", "-I", "1", "-ff", "-q", "-y", "-ttt", "-s", "1", "-o", out, "-e", "trace=" + ",".join(sorted(CLASSES) + list(SPAWNS) + list(EXECS))]
    for k, v in env.items():
        argv += ["-E", "%s=%s" % (k, v)]
    return argv


def _roots(out):
    """The files of the traced command's own first thread (no clone in the trace made it)."""
    files = [p for p in glob.glob(glob.escape(out) + ".*") if p.rsplit(".", 1)[1].isdigit()]
    made = set()
    for path in files:
        with open(path, errors="replace") as f:
            for line in f:
                m = LINE.match(line)
                if m and m.group(1) in SPAWNS and m.group(3).isdigit():
                    made.add(m.group(3))
    return [p for p in files if p.rsplit(".", 1)[1] not in made]


def _ended(out):
    """The traced command's exit status once its first thread's file says it ended, else None."""
    for path in _roots(out):
        with open(path, errors="replace") as f:
            text = f.read()
        m = re.search(r"^(?:\d+\.\d+ )?\+\+\+ (exited with (\d+)|killed by SIG(\w+))", text, re.M)
        if m:
            return int(m.group(2)) if m.group(2) else -getattr(signal, "SIG" + m.group(3), 9)
    return None


def run_traced(argv, env, out, settings, timeout):
    """Runs argv under strace (settings given to it alone) as subprocess.run would: (status,
    stdout, stderr). strace stops tracing once the command itself ended: a daemon it started
    goes on untraced, as it would without strace."""
    for old in glob.glob(glob.escape(out) + ".*"):
        os.unlink(old)
    with tempfile.TemporaryFile() as o, tempfile.TemporaryFile() as e:
        p = subprocess.Popen(strace_argv(out, settings) + list(argv), env=env, stdout=o, stderr=e,
                             stdin=subprocess.DEVNULL)
        end = time.time() + timeout
        status = None
        while p.poll() is None and status is None:
            if time.time() > end:
                p.kill()
                p.wait()
                raise subprocess.TimeoutExpired(argv, timeout)
            time.sleep(0.1)
            status = _ended(out)
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)  # strace detaches from what still runs
            p.wait()
        if status is None:
            status = _ended(out)
        if status is None:
            status = p.returncode
        o.seek(0)
        e.seek(0)
        return status, o.read().decode(errors="replace"), e.read().decode(errors="replace")


def _unescape(s):
    return s.encode("latin-1").decode("unicode_escape", errors="replace") if "\\" in s else s


def _fd_path(text):
    m = FD_ARG.match(text)
    return (m.group(2) or "") if m else ""


def _join(base, path):
    if not path:
        return base
    return os.path.normpath(path if path.startswith("/") else os.path.join(base or "/", path))


def _path_of(name, args, cwd):
    """The path a call acts on (the new name of a rename), or "" for one on something unnamed."""
    strings = [_unescape(s) for s in STRING.findall(args)]
    if name in ("open", "creat", "stat", "lstat", "truncate", "unlink", "rmdir", "mkdir", "chmod", "access"):
        return _join(cwd, strings[0]) if strings else ""
    if name in ("rename", "link"):
        return [_join(cwd, s) for s in strings[:2]]
    if name in ("renameat", "renameat2", "linkat"):
        parts = args.split(", ")
        dirs = [_fd_path(p) for p in parts if FD_ARG.match(p)]
        if len(strings) >= 2 and len(dirs) >= 2:
            return [_join(dirs[0], strings[0]), _join(dirs[1], strings[1])]
        return ""
    if name in ("openat", "openat2", "newfstatat", "statx", "unlinkat", "mkdirat", "fchmodat", "utimensat", "symlinkat",
                "faccessat", "faccessat2"):
        base = _fd_path(args)
        if strings and strings[0] == "" and "AT_EMPTY_PATH" in args:
            return os.path.normpath(base) if base else ""
        return _join(base, strings[0]) if strings else os.path.normpath(base) if base else ""
    path = _fd_path(args)  # a call on a descriptor
    if path.endswith(" (deleted)"):
        path = path[: -len(" (deleted)")]
    return os.path.normpath(path) if path.startswith("/") else ""


def _class_of(name, args):
    if name in ("newfstatat", "statx") and "AT_EMPTY_PATH" in args and re.search(r'^[^"]*, ""', args):
        return "fstat"
    if name == "flock" and "LOCK_UN" in args:
        return None  # the injector never fails a release
    return CLASSES.get(name)


def _traced(out):
    """{tid: (lines, own, program)}: each traced thread's lines, own when it is a thread of the
    traced command's own process (not of a command it ran), and the name of the program its
    process runs."""
    files = {int(p.rsplit(".", 1)[1]): p for p in glob.glob(glob.escape(out) + ".*") if p.rsplit(".", 1)[1].isdigit()}
    threads, lines = {}, {}
    for tid, path in files.items():
        with open(path, errors="replace") as f:
            lines[tid] = f.read().splitlines()
        for line in lines[tid]:
            m = LINE.match(line)
            if m and m.group(1) in SPAWNS and m.group(3).lstrip("-").isdigit() and int(m.group(3)) > 0:
                threads[int(m.group(3))] = tid if "CLONE_THREAD" in m.group(2) else None
    roots = [t for t in files if t not in threads]
    parents = {}
    for tid, path in files.items():
        for line in lines[tid]:
            m = LINE.match(line)
            if m and m.group(1) in SPAWNS and m.group(3).lstrip("-").isdigit() and int(m.group(3)) > 0:
                parents[int(m.group(3))] = tid

    def program(tid):  # what the process of this thread runs last: its execve's path, else its parent's
        while tid in threads and threads[tid] is not None:
            tid = threads[tid]
        for line in reversed(lines.get(tid, [])):
            m = LINE.match(line)
            if m and m.group(1) in EXECS and m.group(3) == "0":
                strings = STRING.findall(m.group(2))
                return strings[0] if strings else ""
        return program(parents[tid]) if tid in parents else ""
    own_program = program(roots[0]) if roots else ""

    def of_main(tid):
        while tid in threads:
            if threads[tid] is None:
                return False
            tid = threads[tid]
        return tid in roots

    def of_test(tid):  # a second process of the test program itself (the key driver's other writer)
        while tid in parents:
            if not of_main(tid) and program(tid) == own_program:
                return True
            tid = parents[tid]
        return False
    return {tid: (lines[tid], of_main(tid), os.path.basename(program(tid))) for tid in files if not of_test(tid)}


def _calls(out, watched):
    """[(class, path, call, own, when, line, program)] of every traced thread on the paths
    watched(path) accepts (a rename: path is [old, new])."""
    found = []
    for tid, (lines, own, program) in _traced(out).items():
        cwd = ""
        for line in lines:
            m = LINE.match(line)
            if not m:
                continue
            name, args = m.group(1), m.group(2)
            at = re.search(r"AT_FDCWD<([^>]*)>", args)
            if at:
                cwd = at.group(1)
            cls = _class_of(name, args)
            if cls is None:
                continue
            path = _path_of(name, args, cwd)
            if isinstance(path, str) and path.startswith("/proc/") and cls == "open":
                opened = re.search(r"= \d+<([^>]*)>$", line)  # a file opened again through /proc/self/fd
                path = os.path.normpath(opened.group(1)) if opened else path
            if isinstance(path, list):  # a rename: watched when either name is
                if not any(watched(p) for p in path):
                    continue
            elif not path or not watched(path):
                continue
            when = WHEN.match(line)
            found.append((cls, path, name, own, float(when.group(1)) if when else 0.0, line, program))
    return found


def kernel_calls(out, watched):
    """[(class, path, call, own)] of the traced command and the commands it ran, on the paths
    watched(path) accepts (a rename known by its new name); own: a call of the traced command's
    own process."""
    return [(c[0], c[1][1] if isinstance(c[1], list) else c[1], c[2], c[3]) for c in _calls(out, watched)]


def command_calls(out, watched):
    """[(program, class, path, count)]: the calls on watched paths of the commands the traced
    process ran, per program, class and path (a rename known by its new name)."""
    counts = {}
    for c in _calls(out, watched):
        if not c[3]:
            key = (c[6] or "?", c[0], c[1][1] if isinstance(c[1], list) else c[1])
            counts[key] = counts.get(key, 0) + 1
    return [k + (counts[k],) for k in sorted(counts)]


def commands_trace(out, watched):
    """[(when, line)]: the writes, flushes, creations and renames that the commands the traced
    process ran made on watched paths, as the injector's trace writes them ("write PATH", "fsync
    PATH", "create PATH", "rename OLD NEW")."""
    found = []
    for cls, path, name, own, when, line, _ in _calls(out, watched):
        if own or re.search(r"\) += -1 ", line):
            continue
        if cls == "write":
            found.append((when, "write " + path))
        elif cls == "fsync":
            found.append((when, "fsync " + path))
        elif cls == "rename":
            found.append((when, "rename %s %s" % (path[0], path[1])))
        elif cls == "open" and "O_CREAT" in line:
            found.append((when, "create " + path))
    return found


def unseen_calls(out, watched, injector_calls):
    """The traced process's own calls that the kernel saw beyond the injector's count, per class and
    path (the commands it ran are command_calls'), and how many calls on watched paths the kernel
    saw in all (0: the trace proves nothing, e.g. paths it could not name):
    ([(class, path, seen - counted, "the kernel saw N (SYSCALLS), the injector counted M")], total).
    injector_calls: the lines "kind n path" the injector wrote."""
    counted = {}
    for line in injector_calls:
        f = line.split(" ", 2)
        if len(f) == 3:
            key = (KIND_CLASS.get(f[0], f[0]), os.path.normpath(f[2]))
            counted[key] = counted.get(key, 0) + 1
    seen, names = {}, {}
    calls = kernel_calls(out, watched)
    for cls, path, name, own in calls:
        if not own:
            continue
        seen[(cls, path)] = seen.get((cls, path), 0) + 1
        names.setdefault((cls, path), set()).add(name)
    report = []
    for key in sorted(seen):
        if seen[key] > counted.get(key, 0):
            report.append((key[0], key[1], seen[key] - counted.get(key, 0), "the kernel saw %d (%s), the injector counted %d" % (
                seen[key], ",".join(sorted(names[key])), counted.get(key, 0))))
    return report, len(calls)


def path_match(pattern, path):
    """A shell pattern whose * and ? never cross a "/" (a pattern names one file of one folder)."""
    rx, i = "", 0
    while i < len(pattern):
        c = pattern[i]
        if c == "*":
            rx += "[^/]*"
        elif c == "?":
            rx += "[^/]"
        elif c == "[":
            j = pattern.find("]", i + 1)
            if j < 0:
                rx += re.escape(c)
            else:
                rx += "[" + pattern[i + 1:j].replace("!", "^", 1) + "]"
                i = j
        else:
            rx += re.escape(c)
        i += 1
    return re.fullmatch(rx, path) is not None


def watcher(dirs, skips):
    """The injector's rule: below one of dirs and none of skips (":"-separated)."""
    def below(path, folders):
        return any(path == d or path.startswith(d.rstrip("/") + "/") for d in folders if d)
    dirs_, skips_ = dirs.split(":"), (skips or "").split(":")
    return lambda path: below(path, dirs_) and not below(path, skips_)
