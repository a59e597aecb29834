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

The crash states take a removal on an appliance's share (a file system mounted below the watched
folders) as done for good: its server removes the name before it answers, and this host's power
cut does not bring it back. Every other change of a name on a share is taken as this host's own.

A removal the success promises must be flushed in its folder too, for the names whose return would
undo an answer: a backup image (a deleted image must not come back) and the pending-deletion list
(a list emptied by its replay must not be replayed again). Other removals are not asked.

Names not asked: the plug-in's own log (a record is no answer), a name renamed away, removed, or
written by the call and gone again before the return (a temporary), lock files (created, never
written).
"""
import os
import re
import shutil
import stat

RETURN = "return"


def _normal(line):
    parts = line.split(" ")
    if parts[0] == RETURN:
        return parts
    return [parts[0]] + [os.path.normpath(x) for x in parts[1:]]


LOG_FOLDER = "/opt/Velmora/log"


def _exempt(name):
    """The plug-in's own log files (not its archives): no answer rests on their bytes."""
    return os.path.dirname(name) == LOG_FOLDER and not name.endswith(".gz")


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


# A made-up record of a spool's add: the mark raised by a rename that no flush of its own follows,
# then the event's record created and flushed, seq.dat replaced by a rename, and the folder flushed
# only at the end. A power cut just before that flush: the states must include the one where the
# mark's rename alone is lost while the later rename of seq.dat stands (a missing flush hidden by
# a later one), the one where every change is lost, and the one where all stand; the record,
# written but never flushed, holds no bytes in any; seq.dat holds its flushed bytes.
SPOOL_RECORD = "\n".join("\t".join(f) for f in [
    ("base-dir", "/s", "1:1", "700"), ("base", "/s/seq.high.1", "1:2", "600", ""),
    ("base", "/s/seq.dat", "1:3", "600", "c1"), ("rename", "/s/seq.high.1", "/s/seq.high.2", "1:2"),
    ("create", "/s/2.evt", "1:4"), ("write", "/s/2.evt", "1:4"), ("create", "/s/seq.dat.tmp", "1:5"),
    ("write", "/s/seq.dat.tmp", "1:5"), ("sync", "/s/seq.dat.tmp", "1:5", "c2"),
    ("rename", "/s/seq.dat.tmp", "/s/seq.dat", "1:5"), ("return", "0")]) + "\n"
SPOOL_STATES = {
    "every unflushed change of a name lost": {"/s/seq.high.1": "1:2", "/s/seq.dat": "1:3"},
    "every unflushed change of a name kept": {"/s/seq.high.2": "1:2", "/s/2.evt": "1:4", "/s/seq.dat": "1:5"},
    "rename /s/seq.high.1 /s/seq.high.2 lost, every other change kept":
        {"/s/seq.high.1": "1:2", "/s/2.evt": "1:4", "/s/seq.dat": "1:5"},
}


def _states_self_test():
    """True when the made-up record gives the states it must, with the durable bytes asked."""
    good = True
    got = {label: {p: ino for p, (ino, _) in names["/s"].items()} for label, names in states(SPOOL_RECORD)}
    for label, want in SPOOL_STATES.items():
        if got.get(label) != want:
            print("self-test power-cut: state NOT BUILT as expected: %s: found %s, want %s" % (label, got.get(label), want))
            good = False
    written = written_bytes(SPOOL_RECORD, "/c")
    if written != {"1:4": None, "1:5": "/c/c2"}:
        print("self-test power-cut: durable bytes NOT as expected: %s" % written)
        good = False
    if answers(SPOOL_RECORD) != ["0"]:
        print("self-test power-cut: answers NOT as expected: %s" % answers(SPOOL_RECORD))
        good = False
    return good


def self_test():
    """True when each planted trace is reported, with exactly what it stands for, and the crash
    states of a made-up record are built as they must be."""
    good = _states_self_test()
    for trace, want in PLANTED:
        got = {(w, n) for w, n, _ in faults(trace)}
        if got != want:
            print("self-test power-cut: planted trace NOT REPORTED as expected: found %s, want %s" % (
                sorted(got), sorted(want)))
            good = False
    if good:
        print("self-test power-cut: every planted trace reported (%d), the crash states of a made-up "
              "record built (%d)" % (len(PLANTED), len(SPOOL_STATES)))
    return good


# ---- crash states: a power cut right after one call, built from what was flushed ----
#
# The injector's record (VELMORA_FAULT_DURABLE) gives the watched folders as they were when the
# act began, every change of a file's bytes or of a name, and what each flush made durable (a
# file's bytes; a folder's names). After a power cut:
# - a folder holds the names of its last flush (or of the start, when it was never flushed), and
#   each change of a name in it since then either stands or is lost, each on its own;
# - a file the act's process wrote holds the bytes of its last flush (or of the start), or none
#   when it was never flushed: a kept name whose bytes were not flushed is empty or holds older
#   bytes. A file the process never wrote keeps what it holds (another process's file), and so
#   does the plug-in's own log (a record is no answer). Its bytes are unpromised, its names are
#   not: each log name holds the file the state gives it, with what that file holds now (the old
#   live log where the rename that set it aside is lost, not the new file made at its name).
# The states built: every unflushed change of a name lost; every one kept (the bytes still as
# flushed); and, for each unflushed change, that one lost and every other kept: a later flush of
# the folder that hides a missing earlier one shows there, since the later change stands without
# the earlier; a change that makes a name stands only with the one that freed that name.

NAME_CHANGES = ("create", "mkdir", "link", "unlink", "rename", "exchange")
# Changes that make a name only where none stands (a rename may replace one; these cannot): one
# made at a name that an earlier change freed (the live log renamed away, its new file created
# under its name) never stands on a disk that lost that earlier change. A state that kept it would
# leave the first file with no name at all, a loss no power cut can cause.
NEEDS_A_FREE_NAME = ("create", "mkdir", "link")


def read_record(text):
    """(base, events) from the record's text: base {path: (kind, ino, mode, copy)} ("dir" or
    "file"), events [(what, field...)] in call order, paths normalized. A folder's flush counts
    only with its whole listing (its "dirsync-end" line read): the cut kills the act's process
    while another thread may be writing one, and a listing cut short would read as a flush that
    dropped names; the flush not counted is the state of a cut just before it. A last line
    without its end is no line."""
    base, events, listing = {}, [], None
    lines = text.split("\n")[:-1]  # the part after the last newline was cut off while written
    for line in lines:
        f = line.split("\t")
        if listing is not None and not (f[0] == "entry" or (f[0] == "dirsync-end" and len(f) >= 2)):
            listing = None  # a listing without its end: no flush
        if f[0] == "base-dir" and len(f) >= 4:
            base[os.path.normpath(f[1])] = ("dir", f[2], int(f[3], 8), None)
        elif f[0] == "base" and len(f) >= 5:
            base[os.path.normpath(f[1])] = ("file", f[2], int(f[3], 8), f[4] or None)
        elif f[0] == "dirsync" and len(f) >= 2:
            listing = [("dirsync", os.path.normpath(f[1]))]
        elif f[0] == "entry" and listing is not None:
            listing.append(tuple([f[0]] + [os.path.normpath(x) if x.startswith("/") else x for x in f[1:]]))
        elif f[0] == "dirsync-end" and listing is not None:
            if os.path.normpath(f[1]) == listing[0][1]:
                events += listing
            listing = None
        elif f[0] in ("write", "trunc", "sync", RETURN) + NAME_CHANGES:
            events.append(tuple([f[0]] + [os.path.normpath(x) if x.startswith("/") else x for x in f[1:]]))
    return base, events


def _name_changes(events):
    """[(index in events, [(folder, path, ino or None for a removal, kind)])]: one entry per change
    of a name that a power cut keeps or loses as a whole (a rename within a folder is one; across
    folders, one per folder). kind "same" is the kind the inode has."""
    changes = []
    for i, e in enumerate(events):
        what, d = e[0], os.path.dirname
        if what in ("create", "mkdir") and len(e) >= 3 and e[2]:
            changes.append((i, [(d(e[1]), e[1], e[2], "dir" if what == "mkdir" else "file")]))
        elif what == "link" and len(e) >= 4 and e[3]:
            changes.append((i, [(d(e[2]), e[2], e[3], "file")]))
        elif what == "unlink" and len(e) >= 2:
            changes.append((i, [(d(e[1]), e[1], None, None)]))
        elif what == "rename" and len(e) >= 4 and e[3]:
            old, new = [(d(e[1]), e[1], None, None)], [(d(e[2]), e[2], e[3], "same")]
            changes += [(i, old + new)] if d(e[1]) == d(e[2]) else [(i, old), (i, new)]
        elif what == "exchange" and len(e) >= 5 and e[3] and e[4]:
            a, b = [(d(e[1]), e[1], e[3], "same")], [(d(e[2]), e[2], e[4], "same")]
            changes += [(i, a + b)] if d(e[1]) == d(e[2]) else [(i, a), (i, b)]
    return changes


def _last_flush(events):
    """{folder: index of its last flush in events}"""
    return {e[1]: i for i, e in enumerate(events) if e[0] == "dirsync"}


def _listings(base, events, present=None):
    """{folder: {path: (ino, kind)}} as of each folder's last flush, or of the start. present:
    {path: ino} of the regular files there when the act ended; with it, a file name that the act's
    process never changed is taken as it is then (see _as_now)."""
    lists = {}
    for path, (kind, ino, _, _) in base.items():
        lists.setdefault(os.path.dirname(path), {})[path] = (ino, kind)
        if kind == "dir":
            lists.setdefault(path, {})
    folder = None
    for e in events:
        if e[0] == "dirsync":
            folder = e[1]
            lists[folder] = {}
        elif e[0] == "entry" and folder is not None and os.path.dirname(e[1]) == folder:
            lists[folder][e[1]] = (e[2], e[3])
        else:
            folder = None
    return lists if present is None else _as_now(lists, events, present)


def _as_now(lists, events, present):
    """The listings with every change of a file name that the act's process did not make kept as
    the act left it: another process's (a second process of the road, an appliance writing its
    share) made and flushed it on its own, beyond this record (a file it never wrote keeps its
    bytes the same way). A name in a listing that is gone now, or another file now, and a name
    there now that the listing lacks, each unless the act created, linked, removed, renamed or
    exchanged that name: the act's own changes stay the record's to keep or lose."""
    touched = {path for _, parts in _name_changes(events) for _, path, _, _ in parts}
    present = {os.path.normpath(path): ino for path, ino in present.items()}
    for listing in lists.values():
        for path, (ino, kind) in list(listing.items()):
            if kind == "file" and path not in touched and present.get(path) != ino:
                listing.pop(path)
    for path, ino in present.items():
        if path not in touched:
            lists.setdefault(os.path.dirname(path), {})[path] = (ino, "file")
    return lists


def states(record_text, present=None, removed_at_once=None):
    """[(label, {folder: {path: (ino, kind)}})]: the names of each folder the act changed, one per
    crash state (the same state given once). present: {path: ino} of the regular files below the
    watched folders as the act left them (snapshot_now's): the changes of names another process
    made are kept as they are then, in every state. removed_at_once: a test of a path whose
    removal is done for good once the call returns (on_a_share's): no state brings it back."""
    base, events = read_record(record_text)
    changes = _name_changes(events)
    flushed = _last_flush(events)
    kinds = {ino: kind for kind, ino, _, _ in base.values()}
    kinds.update({e[2]: "dir" for e in events if e[0] == "mkdir" and len(e) >= 3})
    kinds.update({e[2]: e[3] for e in events if e[0] == "entry"})
    folders = {part[0] for _, parts in changes for part in parts}
    folders |= {os.path.dirname(e[1]) for e in events if e[0] in ("write", "sync")}
    listings = _listings(base, events, present)
    # a change stands on its own after its folder's last flush; before it, it is in the listing
    open_changes = [(i, [p for p in parts if i > flushed.get(p[0], -1)]) for i, parts in changes]
    open_changes = [(i, parts) for i, parts in open_changes if parts]

    def build(lost):
        names = {f: dict(listings.get(f, {})) for f in folders}
        for n, (i, parts) in enumerate(open_changes):
            if n in lost:
                continue
            if events[i][0] in NEEDS_A_FREE_NAME and any(
                    ino is not None and names[folder].get(path, (ino,))[0] != ino for folder, path, ino, _ in parts):
                continue  # its name is still taken: the change that freed it is lost, and it with it
            for folder, path, ino, kind in parts:
                if ino is None:
                    names[folder].pop(path, None)
                else:
                    names[folder][path] = (ino, kinds.get(ino, "file") if kind == "same" else kind)
        return names

    # what no state loses: a removal on a share
    done = {n for n, (i, parts) in enumerate(open_changes) if removed_at_once is not None
            and events[i][0] == "unlink" and all(removed_at_once(p[1]) for p in parts)}
    every = set(range(len(open_changes))) - done
    choices = [("every unflushed change of a name lost", every), ("every unflushed change of a name kept", set())]
    choices += [("%s lost, every other change kept" % _describe(events[i]), {n})
                for n, (i, _) in enumerate(open_changes) if n not in done]
    # a file whose length was set (O_TRUNC, ftruncate) since its last flush: the cut may keep the
    # new length without the bytes written after it
    # and a file only written since then, appended to or not: the cut may keep part of its tail
    cut_short, grown = set(), set()
    for e in events:
        if e[0] == "trunc" and len(e) >= 3:
            cut_short.add(e[2])
        elif e[0] == "write" and len(e) >= 3:
            grown.add(e[2])
        elif e[0] == "sync" and len(e) >= 3:
            cut_short.discard(e[2])
            grown.discard(e[2])
    grown -= cut_short
    if cut_short:
        choices.append(("every file whose length was set since its last flush empty", set()))
    if grown:
        choices.append(("every file grown since its last flush with half its new tail", set()))
    found, seen = [], set()
    for label, lost in choices:
        names = build(lost)
        torn = {"every file whose length was set since its last flush empty": (cut_short, "empty"),
                "every file grown since its last flush with half its new tail": (grown, "half")}.get(label)
        if torn:
            names = {f: {p: (ino, torn[1] if kind == "file" and ino in torn[0] else kind)
                         for p, (ino, kind) in v.items()} for f, v in names.items()}
        key = tuple(sorted((f, tuple(sorted(v.items()))) for f, v in names.items()))
        if key not in seen:
            seen.add(key)
            found.append((label, names))
    return found


def _describe(e):
    """A change as "rename OLD NEW" (without its inode)"""
    count = {"rename": 3, "link": 3, "exchange": 3}.get(e[0], 2)
    return " ".join(e[:count])


# The injector's name for bytes it could not copy: unknown, not empty
NOT_COPIED = "-"


def written_bytes(record_text, copies):
    """{ino: file holding its durable bytes, or None (empty)} for each file the act's process
    wrote: its last flushed bytes, else its bytes at the start, else none. A flush whose bytes
    the injector could not copy counts as none (a cut before it); a file whose bytes at the
    start it could not copy makes the record unusable (ValueError): no state can be built."""
    base, events = read_record(record_text)
    last = {ino: os.path.join(copies, copy) if copy else None for kind, ino, _, copy in base.values() if kind == "file"}
    written = set()
    for e in events:
        if e[0] == "write" and len(e) >= 3:
            written.add(e[2])
        elif e[0] == "sync" and len(e) >= 4 and e[3] != NOT_COPIED:
            last[e[2]] = os.path.join(copies, e[3]) if e[3] else None
    unknown = [path for path, (kind, ino, _, copy) in base.items()
               if kind == "file" and copy == NOT_COPIED and ino in written]
    if unknown:
        raise ValueError("the injector could not copy the bytes of %s at the start" % ", ".join(sorted(unknown)))
    return {ino: last.get(ino) for ino in written}


def answers(record_text):
    """The results the act's entry points returned before the power cut, in order."""
    return [e[1] for e in read_record(record_text)[1] if e[0] == RETURN and len(e) > 1]


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def _inode(st):
    return "%d:%d" % (st.st_dev, st.st_ino)


def snapshot_now(tops, into):
    """({ino: (copy, mode, mtime)}, {path: ino}) of every regular file below the folders `tops` as
    the act left it (what another process could read right before the power cut; links never
    followed), copied into the folder `into`."""
    now, where = {}, {}
    for top in tops:
        for folder, dirs, files in os.walk(top):
            for name in files:
                path = os.path.join(folder, name)
                st = os.lstat(path)
                if not os.path.isfile(path) or os.path.islink(path):
                    continue
                where[path] = _inode(st)
                if _inode(st) in now:
                    continue
                copy = os.path.join(into, "now-%d" % len(now))
                with open(path, "rb") as src, open(copy, "wb") as dst:
                    dst.write(src.read())
                now[_inode(st)] = (copy, st.st_mode & 0o7777, st.st_mtime)
    return now, where


def _mount_points():
    """The mount points of this process's mount namespace (/proc/self/mountinfo, its octal escapes
    undone)."""
    points = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            field = line.split(" ")[4]
            points.append(re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), field))
    return points


def on_a_share(tops):
    """A test of a path below a share mounted inside the folders `tops` (not a top itself, which
    may be a mount of its own): an appliance's share, whose server removes a name before it
    answers (a network file system's removal is done on its server, whatever happens to this host
    afterwards)."""
    shares = [p.rstrip("/") for p in _mount_points()
              if any(p.rstrip("/") != t.rstrip("/") and p.startswith(t.rstrip("/") + "/") for t in tops)]
    return lambda path: any(path.startswith(s + "/") for s in shares)


def _holds_a_mount(path):
    """True when a share is mounted at `path` or below it: an appliance's share, which a power cut
    of this host does not take (the rebuild neither removes its mount point nor reaches into it)."""
    return any(p == path or p.startswith(path.rstrip("/") + "/") for p in _mount_points())


def _remove_at(folder_fd, name):
    """Removes a name of the open folder (a folder with all below it; a link itself, never what it
    points to); a folder that holds a mount stays."""
    try:
        st = os.stat(name, dir_fd=folder_fd, follow_symlinks=False)
    except FileNotFoundError:
        return
    if stat.S_ISDIR(st.st_mode) and _holds_a_mount(os.path.join(os.readlink("/proc/self/fd/%d" % folder_fd), name)):
        return
    if stat.S_ISDIR(st.st_mode):
        shutil.rmtree(name, dir_fd=folder_fd)
    else:
        os.unlink(name, dir_fd=folder_fd)


class Refused(Exception):
    """A watched path that the rebuild will not go through (a link, or not a folder)."""


def _walk(top, folder, make):
    """An open descriptor of `folder`, reached from `top` one name at a time and never through a
    link; with `make`, a missing folder on the way is made. Raises Refused."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for name in [n for n in os.path.relpath(folder, top).split("/") if n != "."]:
            try:
                below = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            except FileNotFoundError:
                if not make:
                    raise Refused("%s is missing" % folder)
                os.mkdir(name, 0o755, dir_fd=fd)
                below = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            except OSError as e:  # ELOOP (a link) or ENOTDIR
                raise Refused("%s: a link or not a folder on the way (%s)" % (folder, e.strerror))
            os.close(fd)
            fd = below
        return fd
    except BaseException:
        os.close(fd)
        raise


def _check_paths(folders, top_of):
    """None when no name on the way from its watched root to each folder is a link; else why."""
    for folder in folders:
        top = top_of(folder)
        path = top
        for name in [n for n in os.path.relpath(folder, top).split("/") if n != "."]:
            path = os.path.join(path, name)
            try:
                st = os.lstat(path)
            except FileNotFoundError:
                break
            if stat.S_ISLNK(st.st_mode):
                return "%s is a link" % path
            if not stat.S_ISDIR(st.st_mode):
                break  # replaced by what the state holds there
    return None


def _read_at(folder_fd, name):
    fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=folder_fd)
    with os.fdopen(fd, "rb") as f:
        return f.read()


def rebuild(names, written, base, copies, now, tops):
    """Makes each folder of `names` hold exactly its names, each file its durable bytes (written:
    from written_bytes; a file the act never wrote, and the plug-in's log, as the act left it;
    now: from snapshot_now; base: from read_record, its copies in the folder `copies`). Changes
    nothing outside the folders `tops`: every folder is reached from its root one name at a time,
    never through a link. None when done; else why it refused (a link on the way to a folder of
    `names`), having changed nothing."""
    base_of = {ino: (copy if copy == NOT_COPIED else copy and os.path.join(copies, copy), mode)
               for kind, ino, mode, copy in base.values() if kind == "file"}

    def top_of(path):
        inside = [top for top in tops if os.path.commonpath([top, path]) == top]
        return max(inside, key=len) if inside else None

    folders = [f for f in sorted(names, key=lambda f: f.count("/"))
               if top_of(f) and not (f in tops and not os.path.isdir(f))]
    why = _check_paths(folders, top_of)
    if why:
        return why
    made = {}  # ino -> (folder fd, name) of the copy made first
    opened = []
    try:
        for folder in folders:
            parent = os.path.dirname(folder)
            if parent in names and names[parent].get(folder, (None, None))[1] != "dir":
                if top_of(parent) and folder not in tops:
                    parent_fd = _walk(top_of(parent), parent, True)
                    opened.append(parent_fd)
                    _remove_at(parent_fd, os.path.basename(folder))
                continue
            fd = _walk(top_of(folder), folder, True)
            opened.append(fd)
            want = {os.path.basename(p): v for p, v in names[folder].items() if os.path.dirname(p) == folder}
            for name in os.listdir(fd):
                if name not in want:
                    _remove_at(fd, name)
            for name, (ino, kind) in sorted(want.items()):
                try:
                    st = os.stat(name, dir_fd=fd, follow_symlinks=False)
                except FileNotFoundError:
                    st = None
                if kind == "dir":
                    if st is None or not stat.S_ISDIR(st.st_mode):
                        _remove_at(fd, name)
                        os.mkdir(name, 0o755, dir_fd=fd)
                    continue
                if kind not in ("file", "empty", "half"):
                    continue
                log = _exempt(os.path.join(folder, name))
                if log:
                    # The plug-in's own log keeps what the act left in it: its bytes are not
                    # promised, but its name is (whatever file the act left at the name may be
                    # another one, and a check of an earlier state may have changed this one).
                    source = now[ino][0] if ino in now else written.get(ino, base_of.get(ino, (None, 0))[0])
                elif kind == "empty":
                    source = None  # its new length kept, none of its new bytes
                elif ino in written:
                    source = written[ino]
                else:
                    source = now[ino][0] if ino in now else base_of.get(ino, (None, 0))[0]
                if source == NOT_COPIED:
                    raise ValueError("the injector could not copy the bytes of %s at the start" % os.path.join(folder, name))
                data = read_bytes(source) if source else b""
                if kind == "half" and ino in now and not log:
                    # an append cut in its middle: the durable bytes and half of what followed them
                    shown = read_bytes(now[ino][0])
                    if shown.startswith(data) and len(shown) > len(data):
                        data = shown[:len(data) + (len(shown) - len(data)) // 2]
                same_file = st is not None and stat.S_ISREG(st.st_mode) and _inode(st) == ino
                if same_file and _read_at(fd, name) == data:
                    made.setdefault(ino, (fd, name))
                    continue
                if same_file and ino not in made:
                    # The file the act left at the name is the one the state keeps there: a power
                    # cut changes its bytes, never which file it is (callers keep its inode).
                    out = os.open(name, os.O_WRONLY | os.O_TRUNC | os.O_NOFOLLOW, dir_fd=fd)
                else:
                    _remove_at(fd, name)
                    if ino in made:
                        os.link(made[ino][1], name, src_dir_fd=made[ino][0], dst_dir_fd=fd, follow_symlinks=False)
                        continue
                    out = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600, dir_fd=fd)
                with os.fdopen(out, "wb") as f:
                    f.write(data)
                    f.flush()
                    os.fchmod(f.fileno(), now[ino][1] if ino in now else base_of.get(ino, (None, 0o644))[1])
                    if ino in now:
                        os.utime(f.fileno(), (now[ino][2], now[ino][2]))
                made[ino] = (fd, name)
    except Refused as e:
        return str(e)
    finally:
        for fd in opened:
            os.close(fd)
    return None
