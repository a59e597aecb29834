"""Power loss as an act of the fault sweep: what a power cut right after each entry point's return
would keep, read from a clean pass's trace.

The injector's trace (VELMORA_FAULT_TRACE) holds, in call order, "write PATH", "fsync PATH",
"create PATH", "rename OLD NEW", "unlink PATH", "mkdir PATH", "write-sync PATH" (a write through a
descriptor opened O_SYNC or O_DSYNC: on disk when it returns), and "return RESULT" where the host
(ost-host) marks each entry point's return. A power cut keeps what was flushed: a file's bytes once it is flushed after its
last write, a new name (created or renamed to) once its folder is flushed after it. So, at each
return of a success (RESULT 0), every name the call wrote since the previous return must be
flushed after its last write, and every name it created with bytes, or renamed to, must have its
folder flushed after that, both before the return. A later flush, by the next call, comes after a
power cut at this return: it does not count.

Order: a power cut keeps any unflushed rename or not, each on its own. So a name renamed into a
folder must be flushed there before the next rename into the same folder: else the later one may
stand without the earlier (a sequence file ahead of the mark that guards its numbers, an archive
moved up lost while the next took its place). Reported as "order" at the earlier name. Not asked:
the key store's files taken out of use for a secure erase ("NAME.erasing") once the record that
the erase is asked ("...erase-asked") is on disk in that folder: whichever of them a power cut
keeps, the next start finishes the erase of the whole store.

A removal the success promises must be flushed in its folder too, for the names whose return would
undo an answer: a backup image (a deleted image must not come back) and the pending-deletion list
(a list emptied by its replay must not be replayed again). Other removals are not asked.

Names not asked: the plug-in's own log (a record is no answer), a name renamed away, removed, or
written by the call and gone again before the return (a temporary), lock files (created, never
written).
"""
import os

RETURN = "return"


def _normal(line):
    parts = line.split(" ")
    if parts[0] == RETURN:
        return parts
    return [parts[0]] + [os.path.normpath(x) for x in parts[1:]]


def _exempt(name):
    return os.path.dirname(name) == "/opt/Velmora/log" and not name.endswith(".gz")


def _removal_asked(name):
    base = os.path.basename(name)
    return base.endswith(":velmora_ost_img") or (
        os.path.dirname(name) == "/opt/Velmora/conf" and base.startswith("pending_delete_") and base.endswith(".list"))


def faults(trace, promises=("0",)):
    """[(what, name, why)] for every name a successful entry point left not durable at its return
    ("file": its bytes not flushed; "folder": its new name, or its removal, not flushed in its
    folder), and every rename not flushed in its folder before the next rename into that folder
    ("order"). promises: the results that answer success (a road may take more than 0)."""
    lines = [_normal(l) for l in trace if l.strip()]
    found, start = _order_faults(lines), 0
    for i, parts in enumerate(lines):
        if parts[0] != RETURN:
            continue
        window, start = lines[start:i], i + 1
        if len(parts) < 2 or parts[1] not in promises:
            continue  # a failure promises nothing
        found += _window_faults(window, i)
    return found


def _erase_recorded(lines, i, folder):
    """True when an erase-asked record was created in folder and the folder flushed before line i."""
    asked = False
    for parts in lines[:i]:
        if parts[0] == "create" and len(parts) == 2 and os.path.dirname(parts[1]) == folder \
                and parts[1].endswith(".erase-asked"):
            asked = "created"
        elif parts[0] == "fsync" and parts[1] == folder and asked == "created":
            asked = True
    return asked is True


def _order_faults(lines):
    found = []
    for i, parts in enumerate(lines):
        if parts[0] != "rename" or len(parts) != 3 or _exempt(parts[2]):
            continue
        if parts[2].endswith(".erasing") and _erase_recorded(lines, i, os.path.dirname(parts[2])):
            continue
        folder = os.path.dirname(parts[2])
        for later in lines[i + 1:]:
            if later[0] == "fsync" and later[1] == folder:
                break
            if later[0] == "rename" and len(later) == 3 and os.path.dirname(later[2]) == folder:
                found.append(("order", parts[2], "%s renamed to %s, and %s renamed to %s in the same folder "
                              "before a flush of %s: a power cut may keep the later without the earlier" % (
                                  parts[1], parts[2], later[1], later[2], folder)))
                break
    return found


def _window_faults(window, at):
    found = []
    written = {}   # name -> index of its last write in the window not on disk at its return
    filled = set() # names given bytes in the window (through any descriptor)
    named = {}     # name -> index of its creation (with bytes) or of the rename to it
    removed = {}   # name -> index of its removal, for the removals a success promises
    gone = set()   # renamed away or removed before the return
    for j, parts in enumerate(window):
        kind = parts[0]
        if kind in ("write", "write-sync"):
            if kind == "write":
                written[parts[1]] = j
            filled.add(parts[1])
            gone.discard(parts[1])
        elif kind == "create":
            named.setdefault(parts[1], j)
            gone.discard(parts[1])
            removed.pop(parts[1], None)
        elif kind == "unlink":
            gone.add(parts[1])
            written.pop(parts[1], None)
            named.pop(parts[1], None)
            if _removal_asked(parts[1]):
                removed[parts[1]] = j
        elif kind == "rename" and len(parts) == 3:
            old, new = parts[1], parts[2]
            gone.add(old)
            if old in written:  # bytes not flushed before the rename must be flushed under the new name
                last = written.pop(old)
                if not any(p[0] == "fsync" and p[1] == old for p in window[last:j]):
                    written[new] = j
            if old in filled:
                filled.add(new)
            named[new] = j
            gone.discard(new)
            removed.pop(new, None)
    for name, last in sorted(written.items()):
        if name in gone or _exempt(name):
            continue
        if not any(p[0] == "fsync" and p[1] == name for p in window[last:]):
            found.append(("file", name, "%s not flushed after its last write when the call returned "
                          "success (return %d of the trace)" % (name, at + 1)))
    for name, made in sorted(named.items()):
        if name in gone or _exempt(name) or (name not in filled and window[made][0] == "create"):
            continue  # a lock file holds nothing to lose
        folder = os.path.dirname(name)
        if not any(p[0] == "fsync" and p[1] == folder for p in window[made:]):
            found.append(("folder", name, "folder %s not flushed after %s was made when the call returned "
                          "success (return %d of the trace)" % (folder, name, at + 1)))
    for name, at_removal in sorted(removed.items()):
        folder = os.path.dirname(name)
        if not any(p[0] == "fsync" and p[1] == folder for p in window[at_removal:]):
            found.append(("folder", name, "folder %s not flushed after %s was removed when the call returned "
                          "success (return %d of the trace)" % (folder, name, at + 1)))
    return found


# Planted traces the analysis must report, with what it must find in each: a mark renamed into
# place with no flush of its folder before the call returned success (the folder flushed only by
# the next call, whose own rename the flush covers); a rename whose folder flush comes only after a
# later rename into the same folder; an appended line not flushed before the return; a failure
# answer (it promises nothing); bytes written and renamed unflushed (owed under the new name); a
# new file flushed but not its folder; a folder or file flush before the last change (it does not
# cover it); an archive in the log folder (only the live log is no answer); a removed image and a
# removed temporary; a write through a synchronous descriptor (on disk at its return); key store
# files taken out of use for an erase without the erase's record on disk (not yet flushed, or none),
# and the same after it (no order asked).
ERASE_RENAMES = ["rename /k/master.ksf /k/master.ksf.erasing", "rename /k/backup.ksf /k/backup.ksf.erasing",
                 "fsync /k", "return 0"]
PLANTED = [
    (ERASE_RENAMES, {("order", "/k/master.ksf.erasing")}),
    (["create /k/master.ksf.erase-asked"] + ERASE_RENAMES, {("order", "/k/master.ksf.erasing")}),
    (["create /k/master.ksf.erase-asked", "fsync /k"] + ERASE_RENAMES, set()),
    (["create /Velmora/x/f", "write /Velmora/x/f", "return 2060001"], set()),
    (["write /Velmora/x/f.tmp", "rename /Velmora/x/f.tmp /Velmora/x/f", "fsync /Velmora/x", "return 0"],
     {("file", "/Velmora/x/f")}),
    (["create /Velmora/x/f", "write /Velmora/x/f", "fsync /Velmora/x/f", "return 0"], {("folder", "/Velmora/x/f")}),
    (["fsync /Velmora/x", "create /Velmora/x/f", "write /Velmora/x/f", "fsync /Velmora/x/f", "return 0"],
     {("folder", "/Velmora/x/f")}),
    (["fsync /Velmora/x/f", "write /Velmora/x/f", "return 0"], {("file", "/Velmora/x/f")}),
    (["create /opt/Velmora/log/velmora.log.1.gz", "write /opt/Velmora/log/velmora.log.1.gz", "return 0"],
     {("file", "/opt/Velmora/log/velmora.log.1.gz"), ("folder", "/opt/Velmora/log/velmora.log.1.gz")}),
    (["unlink /Velmora/x/c_1_C1_HDR:1:velmora_ost_img", "create /Velmora/x/t", "write /Velmora/x/t",
      "unlink /Velmora/x/t", "return 0"], {("folder", "/Velmora/x/c_1_C1_HDR:1:velmora_ost_img")}),
    (["create /Velmora/x/i", "write-sync /Velmora/x/i", "fsync /Velmora/x", "return 0"], set()),
    (["write /Velmora/x/f.tmp", "fsync /Velmora/x/f.tmp", "rename /Velmora/x/f.tmp /Velmora/x/f", "return 0",
      "write /Velmora/x/g.tmp", "fsync /Velmora/x/g.tmp", "rename /Velmora/x/g.tmp /Velmora/x/g", "fsync /Velmora/x",
      "return 0"], {("folder", "/Velmora/x/f"), ("order", "/Velmora/x/f")}),
    (["rename /Velmora/x/seq.high.1 /Velmora/x/seq.high.2", "write /Velmora/x/s.tmp", "fsync /Velmora/x/s.tmp",
      "rename /Velmora/x/s.tmp /Velmora/x/s", "fsync /Velmora/x", "return 0"], {("order", "/Velmora/x/seq.high.2")}),
    (["write /Velmora/x/list", "return 0", "fsync /Velmora/x/list", "return 0"], {("file", "/Velmora/x/list")}),
]


def self_test():
    """True when each planted trace is reported, with exactly what it stands for."""
    good = True
    for trace, want in PLANTED:
        got = {(w, n) for w, n, _ in faults(trace)}
        if got != want:
            print("self-test power-cut: planted trace NOT REPORTED as expected: found %s, want %s" % (
                sorted(got), sorted(want)))
            good = False
    if good:
        print("self-test power-cut: every planted trace reported (%d)" % len(PLANTED))
    return good
