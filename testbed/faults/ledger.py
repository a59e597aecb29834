"""The sweep's ledger: the whole sweep runs over several sittings on one tree.

A ledger is a file of JSON lines, appended and flushed one line at a time, so a killed sweep loses
at most the cases then running. Two sorts of line, each with the tree digest (`digest`) and HEAD
(`head`) of the tree that wrote it and the time (`at`):
  {"list": ROAD, "cases": [[ROAD, KIND, N, ACT, ERRNO or "-"], ...]}   a road's whole case list,
      written by the first run of the tree that ran the road's clean pass; later runs keep it, so
      a ledger completed over several runs holds one whole run's list
  {"case": [ROAD, KIND, N, ACT, ERRNO or "-"], "held": .., "why": .., "hit": .., "seconds": ..}
      a case's verdict ("publish" rows: [publish, WHAT, "", NAME, "-"], from the clean passes)
Lines of another digest are kept and counted, never used."""
import fnmatch
import hashlib
import json
import os
import subprocess
import tempfile
import threading
import time

# What decides a case's result: the product, the test bed, the injector and the sweep itself.
DIGEST_PATHS = ("src", "keylib", "boundscheck", "testbed", "tests/faults", "scripts/faults", "CMakeLists.txt", "cmake")
SWEEP_TARGET = "velmora_faults_sweep"  # what scripts/faults builds for the sweep
ERRORS = ("case error", "no verdict")  # the machine's failures, not the road's: --retry-errors runs them again


def git(root, *args):
    return subprocess.run(["git", "-C", root] + list(args), capture_output=True, text=True)


def tree_digest(root):
    """The digest of HEAD's trees of DIGEST_PATHS: equal digests, equal code under the sweep."""
    h = hashlib.sha256()
    for p in DIGEST_PATHS:
        r = git(root, "rev-parse", "--verify", "-q", "HEAD:" + p)
        h.update(("%s %s\n" % (p, r.stdout.strip() if r.returncode == 0 else "absent")).encode())
    return h.hexdigest()[:16]


def head(root):
    return git(root, "rev-parse", "--short", "HEAD").stdout.strip()


def refusal(root, build, target=SWEEP_TARGET):
    """Why this tree may not record (None: it may): a path of the digest changed and not committed
    (untracked files too), a build of another source tree, or a build older than the tree's
    sources. The build is asked with a dry run of ninja on a copy of its manifest: the copy is no
    output of any rule, so ninja neither re-checks CMake's globs (always "dirty" in a dry run) nor
    regenerates; scripts/faults runs the real build, globs included, right before."""
    r = git(root, "status", "--porcelain", "--", *DIGEST_PATHS)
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
    with tempfile.NamedTemporaryFile("w", suffix=".ninja") as manifest:
        with open(os.path.join(build, "build.ninja")) as f:
            manifest.write(f.read())
        manifest.flush()
        r = subprocess.run(["ninja", "-C", build, "-f", manifest.name, "-n", target], capture_output=True, text=True)
    if r.returncode != 0 or "no work to do" not in r.stdout:
        return "the build %s is older than the tree's sources (run ninja -C %s %s):\n%s" % (
            build, build, target, (r.stdout + r.stderr).strip()[-600:])
    return None


def key(case):
    return " ".join(str(x) for x in case)


def result_of(line):
    """A recorded case line as the sweep's result (the fields its table and case lines use)."""
    c = line["case"]
    return {"road": c[0], "kind": c[1], "n": int(c[2]) if str(c[2]).isdigit() else c[2], "act": c[3],
            "errno": "" if c[4] == "-" else c[4], "held": line["held"], "why": line.get("why", ""),
            "hit": line.get("hit", "")}


def is_error(line):
    return not line["held"] and line.get("why", "").startswith(ERRORS)


class Ledger:
    def __init__(self, path, digest, tree_head=""):
        self.path, self.digest, self.head = path, digest, tree_head
        self.lists = {}      # road -> its whole case list (the first recorded)
        self.cases = {}      # case key -> its latest line
        self.published = {}  # publish row key -> its lines
        self.other = 0       # lines of another tree
        self.unreadable = 0  # a line cut by a kill mid-write
        self.first_at = self.last_at = None
        self.lock = threading.Lock()
        if os.path.exists(path):
            with open(path) as f:
                for text in f:
                    self.take(text)

    def take(self, text):
        try:
            line = json.loads(text)
        except ValueError:
            self.unreadable += bool(text.strip())
            return
        if line.get("digest") != self.digest:
            self.other += 1
            return
        if "list" in line:
            self.lists.setdefault(line["list"], [list(c) for c in line["cases"]])
        elif "case" in line:
            if line["case"][0] == "publish":
                self.published.setdefault(key(line["case"]), []).append(line)
            else:
                self.cases[key(line["case"])] = line
            self.first_at = line["at"] if self.first_at is None else min(self.first_at, line["at"])
            self.last_at = line["at"] if self.last_at is None else max(self.last_at, line["at"])

    def append(self, line):
        line = dict(line, digest=self.digest, head=self.head, at=time.time())
        with self.lock:
            with open(self.path, "a+b") as f:
                if f.seek(0, os.SEEK_END) > 0:
                    f.seek(-1, os.SEEK_END)
                    if f.read(1) != b"\n":
                        f.write(b"\n")  # after a line cut by a kill: start on a line of its own
                f.write((json.dumps(line) + "\n").encode())
                f.flush()
                os.fsync(f.fileno())
            self.take(json.dumps(line))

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


def table_lines(results, roads, seconds):
    """The sweep's table road x kind x act (cases run, held, short) and its total line."""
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
    out.append("total: %d cases, %d held, %d fell short; %d roads; %.0f s" % (
        len(results), len(results) - short, short, roads, seconds))
    return out


def listed_short(line, known):
    """Whether a case line is in the known-short list (a publish line may name its file with a pattern)."""
    return any(line == k or (k.startswith("publish ") and fnmatch.fnmatchcase(line, k)) for k in known)


def print_table(ledger, roads, known, case_line):
    """Prints the ledger's table of this tree and what is still missing; True when every case of
    the whole list of `roads` is recorded and held or listed in `known`."""
    results = ledger.results()
    seconds = sum(l.get("seconds", 0) for l in ledger.cases.values())
    print("tree %s (HEAD %s)" % (ledger.digest, ledger.head))
    for line in table_lines(results, len(roads), seconds):
        print(line)
    if ledger.first_at is not None:
        print("recorded from %s to %s UTC (%.0f min); the cases' own time %.0f min, %.1f s per case and job" % (
            time.strftime("%Y-%m-%d %H:%M", time.gmtime(ledger.first_at)),
            time.strftime("%Y-%m-%d %H:%M", time.gmtime(ledger.last_at)),
            (ledger.last_at - ledger.first_at) / 60, seconds / 60, seconds / max(1, len(ledger.cases))))
    if ledger.other:
        print("%d lines of another tree" % ledger.other)
    if ledger.unreadable:
        print("%d lines unreadable (cut by a kill)" % ledger.unreadable)
    complete = True
    for rd, (gap, size) in sorted(ledger.missing(roads).items()):
        if gap is None:
            print("MISSING %s: no case list yet (its clean pass never ran with this ledger)" % rd)
            complete = False
        elif gap:
            print("MISSING %s: %d of %d cases" % (rd, len(gap), size))
            complete = False
    for r in results:
        if not r["held"] and (r["road"] == "publish" or r["road"] in roads):
            line = case_line(r)
            listed = listed_short(line, known)
            print("SHORT %s: %s%s" % (line, r["why"], " (listed)" if listed else ""))
            complete = complete and listed
    return complete
