"""The sweep's ledger: the whole sweep runs over several sittings on one tree.

A ledger is a file of JSON lines, appended and flushed one line at a time, so a killed sweep loses
at most the cases then running. Two sorts of line, each with the tree digest (`digest`) and HEAD
(`head`) of the tree that wrote it and the time (`at`):
  {"list": ROAD, "cases": [[ROAD, KIND, N, ACT, ERRNO or "-"], ...]}   a road's whole case list,
      written by the first run of the tree that ran the road's clean pass; later runs keep it, so
      a ledger completed over several runs holds one whole run's list
  {"case": [ROAD, KIND, N, ACT, ERRNO or "-"], "held": .., "why": .., "hit": .., "seconds": ..}
      a case's verdict ("publish" rows: [publish, WHAT, "", NAME, "-"], from the clean passes)
  {"sitting": START, "roads": [ROAD, ...], "broken": [TEXT, ...], "unseen": [[ROAD, CLASS, PATH], ...]}
      what a sitting's clean passes found broken (a BROKEN line of the sweep) and the calls the
      kernel saw that the injector did not count, recorded right after the clean passes
Lines of another digest are kept and counted, never used; a line that is no JSON object of the
expected field types is unreadable (counted, never used)."""
import contextlib
import errno
import fcntl
import fnmatch
import hashlib
import json
import math
import os
import shlex
import stat
import subprocess
import tempfile
import threading
import time

# What decides a case's result: the product, the test bed, the programs the roads run and what they
# link of tests/ (the injector and key driver in tests/faults, the event writer in tests/host, the
# key library's test host in tests/keylib, the one shared helper they include; tests/CMakeLists.txt
# sets their flags) and the sweep itself; their notes (*.md) do not, nor the unit tests elsewhere in
# tests/. refusal() checks that every file the sweep's build reads lies under these paths.
DIGEST_PATHS = ("src", "keylib", "boundscheck", "testbed", "tests/CMakeLists.txt", "tests/faults", "tests/host",
                "tests/keylib", "tests/common/RemoveTree.h", "scripts/faults", "CMakeLists.txt", "cmake")
NOT_DIGESTED = ":(exclude)*.md"
# The build's settings that decide what the cases run (another build type, flags, sanitizer or
# compiler builds other code from the same tree).
BUILD_SETTINGS = ("CMAKE_BUILD_TYPE", "CMAKE_C_FLAGS", "CMAKE_CXX_FLAGS", "CMAKE_C_COMPILER", "CMAKE_CXX_COMPILER",
                  "VELMORA_")
SWEEP_TARGET = "velmora_faults_sweep"  # what scripts/faults builds for the sweep
# The machine's failures, not the road's (a case that hangs is the road's: a short verdict):
# --retry-errors runs them again, and they never complete a case.
ERRORS = ("case error:", "no verdict:")
# The environment variable naming the descriptor of the ledger's lock that scripts/faults took
# before it built (ledger.py --hold) and that the sweep it starts keeps holding.
HELD_LOCK_FD = "VELMORA_FAULTS_LEDGER_LOCK_FD"
# The values a ledger's numbers may take: a time ("at", a sitting's start) of the clock since 1970
# up to year 5000, a case's own seconds up to a year.
LATEST_TIME = 95617584000.0
LONGEST_CASE = 365 * 86400.0


def git(root, *args):
    return subprocess.run(["git", "-C", root] + list(args), capture_output=True, text=True)


def build_settings(build):
    """The lines of the build's CMakeCache.txt that set BUILD_SETTINGS, sorted ([] without a cache)."""
    found = []
    try:
        with open(os.path.join(build, "CMakeCache.txt"), errors="replace") as f:
            for line in f:
                name = line.split(":", 1)[0].split("=", 1)[0]
                if name.startswith(BUILD_SETTINGS) and not line.startswith(("//", "#")):
                    found.append(line.rstrip("\n"))
    except OSError:
        pass
    return sorted(found)


def sweep_commands(root, build, target=SWEEP_TARGET):
    """The commands that build `target` (compile and link lines, flags and definitions included) as
    the build's manifest says, with the tree's and the build's folders named alike in every
    checkout. Any CMakeLists.txt, digested or not, changes the sweep's programs only through them."""
    r = subprocess.run(["ninja", "-C", build, "-t", "commands", target], capture_output=True, text=True)
    lines = r.stdout.splitlines() + ["commands %d" % r.returncode]
    places = [(os.path.realpath(build), "<build>"), (os.path.abspath(build), "<build>"),
              (os.path.realpath(root), "<root>"), (os.path.abspath(root), "<root>")]
    named = []
    for line in lines:
        for place, name in places:
            line = line.replace(place + "/", name + "/").replace(place + " ", name + " ")
            if line.endswith(place):
                line = line[:-len(place)] + name
        named.append(line)
    return named


def tree_digest(root, build=None):
    """The digest of HEAD's files under DIGEST_PATHS, blob by blob and *.md left out, and of the
    build's settings and the commands that build the sweep's programs: equal digests, equal code
    under the sweep, built the same way."""
    h = hashlib.sha256()
    r = git(root, "ls-tree", "-r", "--full-tree", "HEAD", "--", *DIGEST_PATHS)
    for entry in r.stdout.splitlines():
        if not entry.endswith(".md"):
            h.update((entry + "\n").encode())
    h.update(("ls-tree %d\n" % r.returncode).encode())
    if build is not None:
        for line in build_settings(build):
            h.update(("build %s\n" % line).encode())
        for line in sweep_commands(root, build):
            h.update(("command %s\n" % line).encode())
    return h.hexdigest()[:16]


def head(root):
    return git(root, "rev-parse", "--short", "HEAD").stdout.strip()


def digested(rel):
    """Whether the tree's file `rel` (relative to the root) is under DIGEST_PATHS."""
    return not rel.endswith(".md") and any(rel == p or rel.startswith(p + "/") for p in DIGEST_PATHS)


def undigested_sources(root, build, manifest, target=SWEEP_TARGET):
    """The tree's files (relative to the root) that building `target` reads, its sources and the
    headers ninja recorded for its objects, that the digest does not cover; files of the build
    itself are its output, not the tree's. None: ninja could not say (an object without valid
    deps: not built yet)."""
    def ninja(*args):
        r = subprocess.run(["ninja", "-C", build, "-f", manifest] + list(args), capture_output=True, text=True)
        return r.stdout if r.returncode == 0 else None
    inputs = ninja("-t", "inputs", target)
    if inputs is None:
        return None
    try:
        paths = shlex.split(inputs)  # ninja quotes a path as the shell would
    except ValueError:
        return None
    objects = [p for p in paths if p.endswith(".o")]
    deps = ninja("-t", "deps", *objects) if objects else ""
    if deps is None:
        return None
    # "-t deps" gives each object's line ("obj: #deps N, ... (VALID)") then its files, indented,
    # one a line; an object not built yet, or built before its deps changed, has none to trust.
    for line in deps.splitlines():
        if line and not line.startswith((" ", "\t")) and not line.endswith("(VALID)"):
            return None
    paths += [line.strip() for line in deps.splitlines() if line.startswith((" ", "\t")) and line.strip()]
    top, built = os.path.realpath(root), os.path.realpath(build)
    outside = set()
    for p in paths:
        full = os.path.realpath(os.path.join(build, p))
        if full == built or full.startswith(built + "/") or not full.startswith(top + "/"):
            continue
        rel = os.path.relpath(full, top)
        if not digested(rel):
            outside.add(rel)
    return sorted(outside)


@contextlib.contextmanager
def manifest_copy(build):
    """The path of a copy of the build's manifest, for ninja's dry runs and queries: the copy is no
    output of any rule, so ninja neither re-checks CMake's globs (always "dirty" in a dry run) nor
    regenerates the build."""
    with tempfile.NamedTemporaryFile("w", suffix=".ninja") as manifest:
        with open(os.path.join(build, "build.ninja")) as f:
            manifest.write(f.read())
        manifest.flush()
        yield manifest.name


def work_to_do(build, manifest, target=SWEEP_TARGET):
    """None when `target` is up to date in the build (a dry run of ninja on `manifest`), else what
    ninja said."""
    r = subprocess.run(["ninja", "-C", build, "-f", manifest, "-n", target], capture_output=True, text=True)
    if r.returncode != 0 or "no work to do" not in r.stdout:
        return (r.stdout + r.stderr).strip()
    return None


def refusal(root, build, target=SWEEP_TARGET):
    """Why this tree may not record (None: it may): a path of the digest changed and not committed
    (untracked files too), a build of another source tree, or a build older than the tree's
    sources, or one that reads files of the tree outside DIGEST_PATHS. The build is asked with a
    dry run of ninja on a copy of its manifest (manifest_copy); scripts/faults runs the real build,
    globs included, right before."""
    r = git(root, "status", "--porcelain", "--", *DIGEST_PATHS, NOT_DIGESTED)
    if r.returncode != 0:
        return "git status failed: %s" % r.stderr.strip()
    if r.stdout.strip():
        return "uncommitted changes under the paths that decide the results (commit them first):\n" + r.stdout.rstrip()
    cache = os.path.join(build, "CMakeCache.txt")
    home = ""
    if os.path.exists(cache):
        with open(cache, errors="replace") as f:
            for line in f:
                if line.startswith("CMAKE_HOME_DIRECTORY:"):
                    home = line.split("=", 1)[1].strip()
    if not home or os.path.realpath(home) != os.path.realpath(root):
        return "the build %s is not a build of %s (its source: %s)" % (build, root, home or "unknown")
    with manifest_copy(build) as manifest:
        work = work_to_do(build, manifest, target)
        if work is not None:
            return "the build %s is older than the tree's sources (run ninja -C %s %s):\n%s" % (
                build, build, target, work[-600:])
        outside = undigested_sources(root, build, manifest, target)
    if outside is None:
        return "ninja could not list the files the build %s reads for %s" % (build, target)
    if outside:
        return "the sweep's build reads files outside the digested paths (add them to DIGEST_PATHS):\n" + \
            "\n".join(outside)
    return None


def open_folder(path):
    """A descriptor of the folder `path` (absolute), reached from / one component at a time without
    following a link (OSError: a link, no folder, or a ".." on the way)."""
    fd = os.open("/", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        for part in path.split("/"):
            if part in ("", "."):
                continue
            if part == "..":
                raise OSError(errno.EINVAL, "a path through ..", path)
            inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=fd)
            os.close(fd)
            fd = inner
    except BaseException:
        os.close(fd)
        raise
    return fd


def open_file(folder, name, flags):
    """A descriptor of the file `name` in the folder's descriptor, opened with `flags` without
    following a link; a file that is not a regular file of one link (a hard link elsewhere) is
    refused (OSError)."""
    fd = os.open(name, flags | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK, 0o644, dir_fd=folder)
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_nlink != 1:
            raise OSError(errno.EINVAL, "not a regular file of one link", name)
        os.set_blocking(fd, True)
    except BaseException:
        os.close(fd)
        raise
    return fd


def take_lock(path):
    """Takes the ledger's lock (an flock on PATH.lock, reached without a link): (its descriptor,
    None), or (None, why not). When HELD_LOCK_FD names a descriptor on that same lock, which
    scripts/faults took before it built, that descriptor is the one kept."""
    folder = open_folder(os.path.dirname(path))
    try:
        fd = open_file(folder, os.path.basename(path) + ".lock", os.O_RDWR | os.O_CREAT)
    finally:
        os.close(folder)
    held = os.environ.get(HELD_LOCK_FD, "")
    if held:
        mine = os.fstat(fd)
        try:
            theirs = os.fstat(int(held)) if held.isascii() and held.isdigit() else None
        except OSError:
            theirs = None
        os.close(fd)
        if theirs is None or (theirs.st_dev, theirs.st_ino) != (mine.st_dev, mine.st_ino):
            return None, "%s=%s is no descriptor of %s.lock" % (HELD_LOCK_FD, held, path)
        fd = os.dup(int(held))  # the same open lock: taking it again keeps it
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        return None, "another sitting records into %s (it holds %s.lock)" % (path, path)
    return fd, None


def key(case):
    return " ".join(str(x) for x in case)


def result_of(line):
    """A recorded case line as the sweep's result (the fields its table and case lines use)."""
    c = line["case"]
    return {"road": c[0], "kind": c[1], "n": int(c[2]) if is_call_number(c[2]) else c[2], "act": c[3],
            "errno": "" if c[4] == "-" else c[4], "held": line["held"], "why": line.get("why", ""),
            "hit": line.get("hit", ""), "error": is_error(line)}


def is_call_number(n):
    return n.isascii() and n.isdigit()


def is_case(c):
    """[ROAD, KIND, N, ACT, ERRNO] of texts, N the call's number in ASCII digits ("" on a publish row)."""
    return (isinstance(c, list) and len(c) == 5 and all(isinstance(x, str) for x in c)
            and (is_call_number(c[2]) or (c[0] == "publish" and c[2] == "")))


def is_number(x, most=LATEST_TIME):
    """A finite number from 0 to `most` (no NaN, infinity or time past the clock's range)."""
    return isinstance(x, (int, float)) and not isinstance(x, bool) and math.isfinite(x) and 0 <= x <= most


def is_texts(x):
    return isinstance(x, list) and all(isinstance(t, str) for t in x)


def well_formed(line):
    """Whether a parsed line is one of the ledger's sorts with its fields of the right types (a line
    written by hand or cut and glued is never taken for a verdict: "held" is the boolean true)."""
    if not isinstance(line, dict) or not isinstance(line.get("digest"), str) or not is_number(line.get("at")):
        return False
    if "sitting" in line:
        return (is_number(line["sitting"]) and is_texts(line.get("roads")) and is_texts(line.get("broken"))
                and isinstance(line.get("unseen"), list)
                and all(isinstance(u, list) and len(u) >= 3 and is_texts(u[:3]) for u in line["unseen"]))
    if "list" in line:
        return (isinstance(line["list"], str) and isinstance(line.get("cases"), list)
                and all(is_case(c) for c in line["cases"]))
    if "case" in line:
        return (is_case(line["case"]) and isinstance(line.get("held"), bool)
                and all(isinstance(line.get(f, ""), str) for f in ("why", "hit"))
                and is_number(line.get("seconds", 0), LONGEST_CASE))
    return False


def is_error(line):
    return not line["held"] and line.get("why", "").startswith(ERRORS)


def rank(line):
    """Which of a case's lines stands: a short verdict (never undone by a later held one) over a
    held one over an error (no verdict at all); among equals the later."""
    if line is None:
        return -1
    return 0 if is_error(line) else 1 if line["held"] else 2


class Ledger:
    def __init__(self, path, digest, tree_head=""):
        self.path, self.digest, self.head = path, digest, tree_head
        self.lists = {}      # road -> its whole case list (the first recorded)
        self.cases = {}      # case key -> its latest line
        self.published = {}  # publish row key -> its lines
        self.other = 0       # lines of another tree
        self.sittings = []   # each sitting's line: what its clean passes found broken, the kernel's count
        self.unreadable = 0  # a line cut by a kill mid-write
        self.first_at = self.last_at = None
        self.lock = threading.Lock()
        self.folder = self.writer = None
        self.refused = None  # why the ledger may be neither read nor written (a link on its way)
        fd = None
        try:
            self.folder = open_folder(os.path.dirname(path))
            fd = open_file(self.folder, os.path.basename(path), os.O_RDONLY)
        except FileNotFoundError:
            pass  # no ledger yet: the first append makes it (its folder made by place())
        except OSError as e:
            self.refused = "the ledger %s is not reached without a link, or is no file of its own: %s" % (path, e)
        if fd is not None:
            with os.fdopen(fd, "rb") as f:
                for raw in f:
                    self.take(raw)

    def take(self, text):
        try:
            line = json.loads(text)
        except (ValueError, RecursionError):  # not JSON (bytes of no text too), or nested past the parser
            line = None
        if not well_formed(line):
            self.unreadable += bool(text.strip())
            return
        if line.get("digest") != self.digest:
            self.other += 1
            return
        if "sitting" in line:
            self.sittings.append(line)
        elif "list" in line:
            self.lists.setdefault(line["list"], [list(c) for c in line["cases"]])
        elif "case" in line:
            if line["case"][0] == "publish":
                self.published.setdefault(key(line["case"]), []).append(line)
            else:
                k = key(line["case"])
                if rank(line) >= rank(self.cases.get(k)):
                    self.cases[k] = line
            self.first_at = line["at"] if self.first_at is None else min(self.first_at, line["at"])
            self.last_at = line["at"] if self.last_at is None else max(self.last_at, line["at"])

    def append(self, line):
        line = dict(line, digest=self.digest, head=self.head, at=time.time())
        with self.lock:
            fd = self.opened()
            size = os.fstat(fd).st_size
            text = (json.dumps(line) + "\n").encode()
            if size > 0 and os.pread(fd, 1, size - 1) != b"\n":
                text = b"\n" + text  # after a line cut by a kill: start on a line of its own
            while text:
                text = text[os.write(fd, text):]
            os.fsync(fd)
            self.take(json.dumps(line))

    def opened(self):
        """The ledger's descriptor for appending, opened once, in the folder reached without a link."""
        if self.refused:
            raise OSError(errno.EPERM, self.refused)
        if self.writer is None:
            if self.folder is None:
                self.folder = open_folder(os.path.dirname(self.path))
            self.writer = open_file(self.folder, os.path.basename(self.path), os.O_RDWR | os.O_APPEND | os.O_CREAT)
        return self.writer

    def hold_sitting(self):
        """Takes this sitting's hold on the ledger (an flock on FILE.lock, kept while the process
        lives): None, or why not (another sitting records into it, or a link on the way)."""
        if self.refused:
            return self.refused
        try:
            fd, why = take_lock(self.path)
        except OSError as e:
            return "the ledger's lock %s.lock is not reached without a link, or is no file of its own: %s" % (
                self.path, e)
        if fd is not None:
            self.lock_file = os.fdopen(fd, "r+b")
        return why

    def record_sitting(self, start, roads, broken, unseen):
        """What this sitting's clean passes found broken, and the kernel's calls the injector missed."""
        self.append({"sitting": start, "roads": list(roads), "broken": list(broken),
                     "unseen": [list(u) for u in unseen]})

    def broken(self):
        """Each BROKEN text any sitting of this tree recorded (once each)."""
        return list(dict.fromkeys(b for s in self.sittings for b in s["broken"]))

    def unseen(self):
        """The (road, class, path) the kernel saw called and the injector did not count, in any sitting."""
        return sorted({tuple(u[:3]) for s in self.sittings for u in s["unseen"]})

    def road_list(self, road, cases):
        """The road's whole case list: the recorded one, or `cases` recorded now (the first run)."""
        if road not in self.lists:
            self.append({"list": road, "cases": cases})
        return self.lists[road]

    def done(self, case, retry_errors=False):
        line = self.cases.get(key(case))
        return line is not None and not (retry_errors and is_error(line))

    def record(self, case, held, why, seconds, hit=""):
        if case[0] == "publish":
            lines = self.published.get(key(case), [])
            if any(l["held"] == held for l in lines):
                return  # the same verdict of the same tree: once is enough
        self.append({"case": list(case), "held": held, "why": why, "hit": hit, "seconds": round(seconds, 1)})

    def results(self):
        """The recorded verdicts as the sweep's results; a publish row holds only when every run held it
        (each run's clean passes judge the names of its roads)."""
        rows = [result_of(l) for l in self.cases.values()]
        for lines in self.published.values():
            short = [l for l in lines if not l["held"]]
            rows.append(result_of(short[0] if short else lines[0]))
        return rows

    def missing(self, roads):
        """road -> (cases of its list not recorded, its list's size); a road with no list: (None, 0)."""
        gaps = {}
        for rd in roads:
            listed = self.lists.get(rd)
            gaps[rd] = (None, 0) if listed is None else ([c for c in listed if key(c) not in self.cases], len(listed))
        return gaps


def table_lines(results, roads, seconds, unreached=None):
    """The sweep's table road x kind x act (cases run, held, short) and its total line (with
    `unreached`: how many held cases never reached their fault)."""
    table = {}
    for r in results:
        k = (r["road"], r["kind"], r["act"] + ("(" + r["errno"] + ")" if r["errno"] else ""))
        t = table.setdefault(k, [0, 0, 0])
        t[0] += 1
        t[1] += bool(r["held"])
        t[2] += not r["held"]
    out = ["%-26s %-8s %-16s %5s %5s %5s" % ("road", "kind", "act", "run", "held", "short")]
    for k in sorted(table):
        run_, held, short = table[k]
        if k[0] == "publish":  # the publishing rule: the name published, flushed or not
            out.append("%-26s %-8s %s: %s" % (k[0], k[1], k[2], "held" if held and not short else "FELL SHORT"))
            continue
        out.append("%-26s %-8s %-16s %5d %5d %5d" % (k + (run_, held, short)))
    short = sum(1 for r in results if not r["held"])
    out.append("total: %d cases, %d held, %d fell short; %d roads; %.0f s%s" % (
        len(results), len(results) - short, short, roads, seconds,
        "" if unreached is None else "; %d held without reaching their fault" % unreached))
    return out


def listed_short(line, known):
    """Whether a case line is in the known-short list (a publish line may name its file with a pattern)."""
    return any(line == k or (k.startswith("publish ") and fnmatch.fnmatchcase(line, k)) for k in known)


def now_holding(results, known, case_line):
    """The lines of the known-short list whose cases were recorded and all held (as CI says of a
    listed case that now holds): a case line held, or a publish pattern whose every row held."""
    lines = {}
    for r in results:
        if r["error"]:
            continue
        text = case_line(r)
        for k in known:
            if listed_short(text, [k]):
                lines.setdefault(k, []).append(r["held"])
    return [k for k, held in lines.items() if all(held)]


def print_table(ledger, roads, known, case_line, partial=False):
    """Prints the ledger's table of this tree and what is still missing; True when every case of
    the whole list of `roads` is recorded and held or listed in `known` (an error is no verdict,
    listed or not), and no sitting found the sweep itself broken. `partial`: `roads` are not every
    road, and the table says so (it never passes then)."""
    results = [r for r in ledger.results() if r["road"] == "publish" or r["road"] in roads]
    seconds = sum(l.get("seconds", 0) for l in ledger.cases.values())
    unreached = sum(1 for r in results if r["held"] and r["road"] != "publish" and not r["hit"])
    print("tree %s (HEAD %s)" % (ledger.digest, ledger.head))
    for line in table_lines(results, len(roads), seconds, unreached):
        print(line)
    if ledger.first_at is not None:
        print("recorded from %s to %s UTC (%.0f min); the cases' own time %.0f min, %.1f s per case and job" % (
            time.strftime("%Y-%m-%d %H:%M", time.gmtime(ledger.first_at)),
            time.strftime("%Y-%m-%d %H:%M", time.gmtime(ledger.last_at)),
            (ledger.last_at - ledger.first_at) / 60, seconds / 60, seconds / max(1, len(ledger.cases))))
    print("%d sittings; calls the kernel saw that the injector did not: %d" % (
        len(ledger.sittings), len(ledger.unseen())))
    if ledger.other:
        print("%d lines of another tree" % ledger.other)
    if ledger.unreadable:
        print("%d lines unreadable (cut by a kill, or not the ledger's form): not used" % ledger.unreadable)
    complete = True
    for b in ledger.broken():
        print("BROKEN " + b)
        complete = False
    for rd, (gap, size) in sorted(ledger.missing(roads).items()):
        if gap is None:
            print("MISSING %s: no case list yet (its clean pass never ran with this ledger)" % rd)
            complete = False
        elif gap:
            print("MISSING %s: %d of %d cases" % (rd, len(gap), size))
            complete = False
    for r in results:
        if not r["held"]:
            text = case_line(r)
            if r["error"]:
                print("ERROR %s: %s (no verdict: run again with --retry-errors)" % (text, r["why"]))
                complete = False
                continue
            listed = listed_short(text, known)
            print("SHORT %s: %s%s" % (text, r["why"], " (listed)" if listed else ""))
            complete = complete and listed
    for line in now_holding(results, known, case_line):
        print("HOLDS %s: listed as short but now holds (remove it from the list)" % line)
        complete = False
    if partial:
        print("partial: the table of %s only, not the whole sweep" % ", ".join(roads))
        return False
    return complete


def is_ledger_file(path):
    """Whether an existing file may be a ledger: empty, or its first line one of the ledger's lines
    (any tree's)."""
    with open(path, "rb") as f:
        first = f.readline()
    if not first:
        return True
    try:
        return well_formed(json.loads(first))
    except (ValueError, RecursionError):
        return False


def place(root, path, create=True):
    """Where a ledger may lie: inside one of the checkout's build trees (its folders named build*,
    which the sandbox already lets the cases write and which outlive the run), reached without a
    link, and either no file yet or a ledger of its own (no other file, no hard link). Returns (the
    ledger's absolute path, None) with its folders made (`create`), or (None, why not)."""
    root = os.path.realpath(root)
    full = os.path.normpath(os.path.abspath(path))
    rel = os.path.relpath(full, root)
    parts = rel.split(os.sep)
    if rel.startswith("..") or len(parts) < 2 or not parts[0].startswith("build"):
        return None, "the ledger %s must lie inside one of the checkout's build trees (%s/build*/)" % (path, root)
    at = root
    for i, part in enumerate(parts):
        at = os.path.join(at, part)
        if os.path.islink(at):
            return None, "the ledger's path %s passes a link: %s" % (path, at)
        last = i == len(parts) - 1
        if i == 0 and not os.path.isdir(at):
            return None, "no build tree %s (configure it first)" % at
        if not last and not os.path.exists(at) and create:
            os.mkdir(at)
        if not last and not os.path.exists(at):
            return full, None  # no ledger there yet (nothing made without `create`)
        if (not last and not os.path.isdir(at)) or (last and os.path.exists(at) and not os.path.isfile(at)):
            return None, "the ledger's path %s: %s is not a %s" % (path, at, "file" if last else "folder")
    if os.path.exists(full):
        if os.lstat(full).st_nlink != 1:
            return None, "the ledger %s has another name (a hard link): not written" % path
        if not is_ledger_file(full):
            return None, "%s is no ledger (its first line is none of the ledger's lines): not written" % path
    return full, None


def hold_and_run(ledger, command):
    """ledger.py --hold: takes the ledger's lock and runs `command` holding it (its descriptor
    named by HELD_LOCK_FD), so that the build and the sweep of one sitting run under one lock."""
    fd, why = take_lock(ledger)
    if why:
        return why
    os.set_inheritable(fd, True)
    os.environ[HELD_LOCK_FD] = str(fd)
    os.execvp(command[0], command)


if __name__ == "__main__":
    # scripts/faults: ledger.py --place ROOT PATH prints the ledger's path (its folders made);
    # --find ROOT PATH the same, making nothing; --hold LEDGER CMD... runs CMD holding its lock.
    import sys
    if len(sys.argv) >= 4 and sys.argv[1] == "--hold":
        try:
            why = hold_and_run(sys.argv[2], sys.argv[3:])
        except OSError as e:
            why = "the ledger's lock %s.lock is not reached without a link, or is no file of its own: %s" % (
                sys.argv[2], e)
        print("faults: --record refused: " + why, file=sys.stderr)
        sys.exit(2)
    if len(sys.argv) != 4 or sys.argv[1] not in ("--place", "--find"):
        sys.exit("usage: ledger.py --place|--find ROOT PATH | --hold LEDGER CMD...")
    found, why = place(sys.argv[2], sys.argv[3], create=sys.argv[1] == "--place")
    if why:
        print("faults: " + why, file=sys.stderr)
        sys.exit(2)
    print(found)
