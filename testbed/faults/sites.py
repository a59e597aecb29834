"""The places in src/ and keylib/ that create, rename or remove a file, found by a scan of the
sources, set against the calls the roads' clean passes made (the injector's VELMORA_FAULT_SITES:
the code of each such call, resolved with addr2line). A place no road's act passes is one no case
can fail: `scripts/faults --sites` fails on each unless unreached_sites.txt names it, and on a
listed place that a road now passes or that the scan no longer finds (the list can only shrink).

A place is named by what an edit elsewhere in its file does not move: FILE:FUNCTION:CALL(FIRST
ARGUMENT), the function being the one whose body holds the call, and "#2", "#3"... after the
second and later calls of the same name in the same function.
"""
import os
import re
import subprocess

SCANNED = ("src", "keylib")
SOURCES = (".c", ".cc", ".cpp")
# A call of the C library that creates, renames or removes a name (not a member, nor std::remove)
CALL = re.compile(r"(?<![\w.>:])(?:::)?(rename|renameat2?|unlink|unlinkat|remove|rmdir|mkdir|mkdirat|creat|link|linkat|"
                  r"symlink|symlinkat|open|open64|openat|fopen|NeritFremove|NeritFopen)\s*\(")
# What a line before a call holds when it declares or defines a function of that name
DEFINITION = re.compile(r"^\s*(?:(?:static|inline|extern|const)\s+)*(?!return\b)[\w:<>]+[\s*&]+$")
NOT_A_CALL = re.compile(r"^\s*(//|\*(?:\s|/|$)|/\*|#)")  # a comment's line, a preprocessor line
# A line that may start a function's definition: a type and qualifiers (needed when indented, as in
# a class body), the function's name, its opening parenthesis
FUNCTION_START = re.compile(r"^(\s*)((?:[A-Za-z_][\w:<>,\s*&]*?[\s*&]+)?)([A-Za-z_~][\w:~]*)\s*\(")
NOT_A_FUNCTION = {"if", "for", "while", "switch", "return", "catch", "sizeof", "decltype", "else", "case",
                  "throw", "new", "delete", "goto", "namespace", "using", "typedef", "do"}


def enclosing_function(lines, i):
    """The name (with its class) of the function whose definition starts last at or before line i:
    a line naming it whose statement opens a body ("{" before any ";")."""
    for j in range(i, -1, -1):
        m = FUNCTION_START.match(lines[j])
        if not m or m.group(3) in NOT_A_FUNCTION or (m.group(2).split() or [""])[0] in NOT_A_FUNCTION:
            continue
        if m.group(1) and not m.group(2) and "::" not in m.group(3):
            continue  # an indented name alone: a call continuing a statement
        rest = " ".join(lines[j:j + 8])[m.end():]
        opens = [k for k in (rest.find("{"), rest.find(";")) if k >= 0]
        if opens and rest[min(opens)] == "{":
            return m.group(3)
    return "-"


def first_argument(code):
    """The call's first argument, from just after its opening parenthesis, spaces squeezed."""
    depth, out = 0, []
    for ch in code:
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            if depth == 0:
                break
            depth -= 1
        elif ch == "," and depth == 0:
            break
        out.append(ch)
    return " ".join("".join(out).split())


def scan(root):
    """[(file, line, call, last line of its statement, name of the place)] of every such call in the scanned folders (open only with O_CREAT near
    it or flags its caller gives, fopen only to write or append; in the key library also its file
    callbacks that remove a file or open a new one)."""
    found = []
    for top in SCANNED:
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(folder, name)
                with open(path, errors="replace") as f:
                    lines = f.read().splitlines()
                seen = {}  # name -> how many calls of that name in that function so far
                for i, text in enumerate(lines):
                    if NOT_A_CALL.match(text):
                        continue
                    code = re.sub(r'"(?:[^"\\]|\\.)*"', '""', text).split("//", 1)[0]  # no text in quotes
                    for m in CALL.finditer(code):
                        call = m.group(1)
                        if DEFINITION.match(code[:m.start()]):
                            continue  # a declaration or definition of a function of that name
                        statement = " ".join(lines[i:i + 4]).split(";", 1)[0]
                        before = " ".join(lines[max(0, i - 3):i])
                        if call.startswith("open") and "O_CREAT" not in statement + before \
                                and not re.search(r"\bflags\b", statement):
                            continue  # opens no new name (flags given by the caller may create one)
                        if call == "NeritFopen" and "NERIT_OPEN_NEW" not in statement:
                            continue
                        if call == "fopen" and not re.search(r'"[wa]', statement):
                            continue
                        end = next((j for j in range(i, min(i + 6, len(lines))) if ";" in lines[j] or "{" in lines[j]), i)
                        rel = os.path.relpath(path, root)
                        rest = re.sub(r'"(?:[^"\\]|\\.)*"', '""', " ".join(lines[i:i + 4]))[m.end():]
                        name = "%s:%s:%s(%s)" % (rel, enclosing_function(lines, i), call, first_argument(rest))
                        seen[name] = seen.get(name, 0) + 1
                        if seen[name] > 1:
                            name += "#%d" % seen[name]
                        found.append((rel, i + 1, call, end + 1, name))
    return found


def resolve(root, records):
    """({(file, line)} of the innermost frames, {(file, line)} of every frame) of the site records
    "kind OBJECT OFFSET..." (addr2line, one run per object)."""
    by_object, stacks = {}, []
    for rec in records:
        f = rec.split()
        frames = list(zip(f[1::2], f[2::2]))
        stacks.append(frames)
        for obj, offset in frames:
            by_object.setdefault(obj, set()).add(offset)
    where = {}
    for obj, offsets in by_object.items():
        if not os.path.exists(obj):
            continue
        offsets = sorted(offsets)
        out = subprocess.run(["addr2line", "-e", obj] + offsets, capture_output=True, text=True).stdout.splitlines()
        for offset, line in zip(offsets, out):
            m = re.match(r"^(.*):(\d+)", line)
            if m and m.group(1) != "??":
                where[(obj, offset)] = (os.path.relpath(os.path.realpath(m.group(1)), root), int(m.group(2)))
    innermost, every = set(), set()
    for frames in stacks:
        places = [where[fr] for fr in frames if fr in where]
        if places:
            innermost.add(places[0])
        every.update(places)
    return innermost, every


CASE_FIELD = re.compile(r"^case (\S+ \S+ \d+ \S+(?: \S+)?)$")  # "case ROAD KIND N ACT [ERRNO]"


def read_unreached(path):
    """{"FILE:FUNCTION:CALL(ARGUMENT)[#N]": why} of the list of places no road's clean pass passes.
    A line "PLACE | case ROAD KIND N ACT [ERRNO] | why" names the case whose act passes the place
    (a place that only a failed call leads to)."""
    found = {}
    if os.path.exists(path):
        for line in open(path):
            text = line.split("#", 1)[0] if line.lstrip().startswith("#") else line
            place, _, why = text.partition(" | ")
            if place.strip():
                found[place.strip()] = why.strip()
    return found


def read_site_cases(path):
    """{place: "ROAD KIND N ACT [ERRNO]"} of the listed places that name the case passing them."""
    found = {}
    for place, why in read_unreached(path).items():
        m = CASE_FIELD.match(why.split(" | ", 1)[0].strip())
        if m:
            found[place] = " ".join(m.group(1).split())
    return found


def verdict(root, roads_sites, unreached_path, cases=None):
    """Prints each place with the roads that pass it; returns the failures: a place no road
    passes that the list does not name, a listed place that a road passes, and a listed place the
    scan does not find (gone, or renamed by an edit of its own function or call). A listed place
    that names its case must be passed by that case's act, and the case must have held: `cases`,
    {case line: (its site records, or None when it did not hold, and why)}."""
    passed, innermost, by_case = {}, {}, {}
    for road, records in roads_sites.items():
        inner, every = resolve(root, records)
        for place in every:
            passed.setdefault(place, set()).add(road)
        for place in inner:
            innermost.setdefault(place, set()).add(road)
    for case, (records, _) in (cases or {}).items():
        inner, by_case[case] = resolve(root, records or [])
        for place in inner:
            innermost.setdefault(place, set()).add("case " + case)
    unreached = read_unreached(unreached_path)
    site_case = read_site_cases(unreached_path)
    failures = []
    found = scan(root)
    for (f, l), rds in sorted(innermost.items()):  # a call the scan missed would be a place never judged
        if f.startswith(SCANNED) and not any(f == file and line <= l <= end for file, line, _, end, _ in found):
            failures.append("the roads %s pass %s:%d, which the scan of the sources does not find" % (
                ", ".join(sorted(rds)), f, l))
    for file, line, call, end, key in found:
        # the call's return address lies on its line or on a later line of the same statement
        roads = set()
        for (f, l), rds in passed.items():
            if f == file and line <= l <= end:
                roads |= rds
        case = site_case.get(key)
        if case and not roads:
            records, why = (cases or {}).get(case, (None, "not run"))
            by = any(f == file and line <= l <= end for f, l in by_case.get(case, ()))
            print("site %-90s %s" % (key, ("case " + case) if by else "NO ROAD (case %s)" % case))
            if records is None:
                failures.append("site %s: its case %s did not hold: %s" % (key, case, why))
            elif not by:
                failures.append("site %s: its case %s does not pass it" % (key, case))
            continue
        print("site %-90s %s" % (key, ", ".join(sorted(roads)) or "NO ROAD"))
        if roads and key in unreached:
            failures.append("site %s is passed by %s: remove it from %s" % (key, ", ".join(sorted(roads)),
                                                                               os.path.basename(unreached_path)))
        if not roads and key not in unreached:
            failures.append("site %s (line %d) is passed by no road's act" % (key, line))
    names = {key for *_, key in found}
    for key in sorted(set(unreached) - names):
        failures.append("site %s is listed in %s, and the scan finds no such place: remove or rename its line" % (
            key, os.path.basename(unreached_path)))
    return failures
