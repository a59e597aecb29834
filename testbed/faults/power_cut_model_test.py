#!/usr/bin/python3
"""The power cut's crash states against what a power cut can really leave, and its rebuild of the
watched folders kept inside them: made-up records over real files (no sandbox, no appliance)."""
import json
import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import power_cut  # noqa: E402


def record_text(rows):
    return "".join("\t".join(r) + "\n" for r in rows)


def put(path, data):
    with open(path, "wb") as f:
        f.write(data)


def folders(tmp):
    """The watched folder, the injector's copies and the snapshot's, made below `tmp`."""
    made = tuple(os.path.join(tmp, n) for n in ("s", "copies", "now"))
    for d in made:
        os.mkdir(d)
    return made


def every_state_rebuilt(text, top, copies, now_dir):
    """{label: {name: bytes}} of the folder `top` in each state, rebuilt from `text` over it."""
    base = power_cut.read_record(text)[0]
    written = power_cut.written_bytes(text, copies)
    now, where = power_cut.snapshot_now([top], now_dir)
    held = {}
    for label, names in power_cut.states(text, where):
        power_cut.rebuild(names, written, base, copies, now, [top])
        held[label] = {n: power_cut.read_bytes(os.path.join(top, n))
                       for n in sorted(os.listdir(top)) if os.path.isfile(os.path.join(top, n))}
    return held


class BytesAfterACut(unittest.TestCase):
    """A file rewritten in place (opened with O_TRUNC or cut by ftruncate, then written) and cut
    off before its flush: the disk may keep the new length without the new bytes, so some state
    must show it empty; a state holding only its old, whole bytes makes a rewrite in place look
    as safe as a replacement through a flushed temporary."""
    CASES = [
        ("opened with O_TRUNC and written, no flush", [("write", "k"), ("trunc", "k"), ("write", "k")]),
        ("cut by ftruncate and written, no flush", [("write", "k"), ("trunc", "k"), ("write", "k")]),
        ("cut to nothing by ftruncate, no flush", [("write", "k"), ("trunc", "k")]),
    ]

    def test_a_rewrite_in_place_cut_before_its_flush_can_be_empty(self):
        for label, calls in self.CASES:
            with self.subTest(label), tempfile.TemporaryDirectory() as tmp:
                top, copies, now_dir = folders(tmp)
                key = os.path.join(top, "k")
                put(key, b"old store")
                put(os.path.join(copies, "c1"), b"old store")
                ino = power_cut._inode(os.lstat(key))
                rows = [("base-dir", top, power_cut._inode(os.lstat(top)), "700"), ("base", key, ino, "600", "c1")]
                rows += [(what, os.path.join(top, name), ino) for what, name in calls]
                put(key, b"new" if calls[-1][0] == "write" else b"")  # what the process left in the page cache
                held = every_state_rebuilt(record_text(rows), top, copies, now_dir)
                self.assertIn(b"", {files.get("k") for files in held.values()},
                              "states built: %s" % held)


    def test_an_append_cut_before_its_flush_can_keep_part_of_its_tail(self):
        with tempfile.TemporaryDirectory() as tmp:
            top, copies, now_dir = folders(tmp)
            log = os.path.join(top, "ledger")
            put(os.path.join(copies, "c1"), b"kept;")
            put(log, b"kept;added;")
            ino = power_cut._inode(os.lstat(log))
            rows = [("base-dir", top, power_cut._inode(os.lstat(top)), "700"), ("base", log, ino, "600", "c1"),
                    ("write", log, ino)]
            held = every_state_rebuilt(record_text(rows), top, copies, now_dir)
            self.assertIn(b"kept;add", {files.get("ledger") for files in held.values()}, "states built: %s" % held)


class RebuildStaysInside(unittest.TestCase):
    """The rebuild runs as root: a folder of the record that is a link on disk (a share is
    written by others) must not lead it to change what the link points to."""
    def test_a_linked_folder_is_not_followed(self):
        with tempfile.TemporaryDirectory() as tmp:
            top, copies, now_dir, outside = (os.path.join(tmp, n) for n in ("s", "copies", "now", "outside"))
            for d in (top, copies, now_dir, outside):
                os.mkdir(d)
            put(os.path.join(outside, "kept"), b"outside")
            os.symlink(outside, os.path.join(top, "sub"))
            made = os.path.join(top, "sub", "new")
            put(made, b"x")
            rows = [("base-dir", top, power_cut._inode(os.lstat(top)), "700"),
                    ("create", made, power_cut._inode(os.stat(made))), ("write", made, power_cut._inode(os.stat(made)))]
            every_state_rebuilt(record_text(rows), top, copies, now_dir)
            self.assertTrue(os.path.exists(os.path.join(outside, "kept")), "removed through the link: %s" % os.listdir(outside))
            self.assertEqual(power_cut.read_bytes(os.path.join(outside, "kept")), b"outside")


class EveryCaseChecked(unittest.TestCase):
    """A power-cut case whose act left no record (the injector could not write it, or the act's
    process never loaded it) has no state to check: it must not count as held unchecked."""
    def test_no_record_is_no_verdict_of_held(self):
        import sweep
        with tempfile.TemporaryDirectory() as tmp:
            saved = os.environ.get("VELMORA_TESTBED_STATE")
            os.environ["VELMORA_TESTBED_STATE"] = tmp
            try:
                os.makedirs(sweep.scratch("durable"))
                checked = []

                def check(ctx, rc, out):
                    checked.append(rc)
                    return False, "the road's invariant broken"
                held, why, _ = sweep.power_cut_check(sweep.Ctx(), check, -9, "", os.path.join(tmp, "watched"))
            finally:
                if saved is None:
                    del os.environ["VELMORA_TESTBED_STATE"]
                else:
                    os.environ["VELMORA_TESTBED_STATE"] = saved
            self.assertFalse(held and not checked, "held without any check run: %r" % why)

    def test_a_state_the_rerun_did_not_build_is_no_verdict_of_held(self):
        import sweep
        with tempfile.TemporaryDirectory() as tmp:
            watched = os.path.join(tmp, "watched")
            os.mkdir(watched)
            with mock.patch.dict(os.environ, {"VELMORA_TESTBED_STATE": tmp, sweep.POWER_CUT_STATE: "3"}):
                os.makedirs(sweep.scratch("durable"))
                with open(os.path.join(sweep.scratch("durable"), "record"), "w") as f:
                    f.write(record_text([("base-dir", watched, power_cut._inode(os.lstat(watched)), "700")]))
                held, why, count = sweep.power_cut_check(sweep.Ctx(), lambda ctx, rc, out: (True, ""), 0, "", watched)
            self.assertFalse(held, "state 3 of %d counted as held: %r" % (count, why))


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def injector_library():
    """The injector as built (ctest names it; a build beside the sources otherwise)."""
    return os.environ.get("VELMORA_FAULTS_LIBRARY") or os.path.join(ROOT, "build/tests/faults/libvelmora_faults.so")


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(injector_library()),
                     "needs root and the built fault injector")
class NewFolderFlushed(unittest.TestCase):
    """The spool's folder, made at its first add: when the flush of the folder that holds it
    fails, its name may not survive a power cut, and with it every event the add answered done;
    no later add flushes it again (the folder is there). The add must not answer done."""
    def test_a_failed_flush_of_a_new_folder_is_not_answered_done(self):
        argv = [os.path.join(ROOT, "testbed/sandbox"), "/usr/bin/python3", os.path.join(ROOT, "testbed/faults/sweep.py"),
                "--case", "event-add", "fsync@127.0.0.1", "1", "errno", "EIO"]
        p = subprocess.run(argv, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
        r = json.loads(p.stdout.strip().splitlines()[-1])
        self.assertTrue(r["hit"].endswith("/Velmora:127.0.0.1"), r)  # the flush of the spool folder's parent
        self.assertFalse(r["held"] and r["rc"] == 0, "the add answered done after the failed flush: %s" % r)


class NamesAfterACut(unittest.TestCase):
    """What the model already gets right, kept so: a name whose folder was never flushed can go
    though its bytes were flushed; a rename over a file, its folder not flushed, can bring the old
    file back with its old bytes."""
    def test_unflushed_names(self):
        with tempfile.TemporaryDirectory() as tmp:
            top, copies, now_dir = folders(tmp)
            old, tmpname, made = (os.path.join(top, n) for n in ("seq.dat", "seq.dat.tmp", "2.evt"))
            put(old, b"\x01")
            put(os.path.join(copies, "c1"), b"\x01")
            rows = [("base-dir", top, power_cut._inode(os.lstat(top)), "700"),
                    ("base", old, power_cut._inode(os.lstat(old)), "600", "c1")]
            put(made, b"event")
            put(os.path.join(copies, "c2"), b"event")
            ino = power_cut._inode(os.lstat(made))
            rows += [("create", made, ino), ("write", made, ino), ("sync", made, ino, "c2")]
            put(tmpname, b"\x02")
            put(os.path.join(copies, "c3"), b"\x02")
            ino = power_cut._inode(os.lstat(tmpname))
            rows += [("create", tmpname, ino), ("write", tmpname, ino), ("sync", tmpname, ino, "c3")]
            os.rename(tmpname, old)
            rows.append(("rename", tmpname, old, ino))
            held = every_state_rebuilt(record_text(rows), top, copies, now_dir)
            self.assertIn({"seq.dat": b"\x01"}, held.values(), held)
            self.assertIn({"2.evt": b"event", "seq.dat": b"\x02"}, held.values(), held)


class ListingCutByTheCut(unittest.TestCase):
    """A file renamed aside and its folder flushed, while another thread's call takes the cut: the
    process dies while the flush's listing is being recorded. Whatever part of the listing made it
    into the record, no state may hold the file under neither name (a listing cut short read as a
    flush of fewer names); the flush recorded whole keeps the set-aside name in every state."""
    def rows(self, top, journal, aside):
        ino = power_cut._inode(os.lstat(aside))
        return [("base-dir", top, power_cut._inode(os.lstat(top)), "700"),
                ("base", journal, ino, "600", "c1"), ("rename", journal, aside, ino)], ino

    def test_a_listing_cut_short_is_no_flush(self):
        with tempfile.TemporaryDirectory() as tmp:
            top, copies, now_dir = folders(tmp)
            journal, aside, other = (os.path.join(top, n) for n in ("j.txt", "j.txt.unreadable.1", "k.txt"))
            put(aside, b"old journal")
            put(other, b"other journal")
            put(os.path.join(copies, "c1"), b"old journal")
            rows, ino = self.rows(top, journal, aside)
            other_ino = power_cut._inode(os.lstat(other))
            rows[1:1] = [("base", other, other_ino, "600", "c2")]
            put(os.path.join(copies, "c2"), b"other journal")
            whole = record_text(rows + [("dirsync", top), ("entry", other, other_ino, "file"),
                                        ("entry", aside, ino, "file"), ("dirsync-end", top)])
            cuts = {
                "the listing's first line only": record_text(rows + [("dirsync", top)]),
                "part of the listing, no end": record_text(rows + [("dirsync", top), ("entry", other, other_ino, "file")]),
                "the last line cut while written": whole[:-len("%s\n" % top) - 3],
                "the end line of another folder": record_text(rows + [("dirsync", top), ("entry", other, other_ino, "file"),
                                                                      ("dirsync-end", now_dir)]),
            }
            for label, text in cuts.items():
                with self.subTest(label):
                    held = every_state_rebuilt(text, top, copies, now_dir)
                    for state, files in held.items():
                        self.assertTrue({"j.txt", "j.txt.unreadable.1"} & set(files), "%s: %s" % (state, files))
                    self.assertIn({"j.txt": b"old journal", "k.txt": b"other journal"}, held.values(), held)
            held = every_state_rebuilt(whole, top, copies, now_dir)
            self.assertEqual(list(held.values()), [{"j.txt.unreadable.1": b"old journal", "k.txt": b"other journal"}], held)

    def test_a_listing_broken_by_another_line_is_no_flush(self):
        rows = [("base-dir", "/s", "1:1", "700"), ("base", "/s/j", "1:2", "600", "c1"),
                ("dirsync", "/s"), ("entry", "/s/j", "1:2", "file"), ("rename", "/s/j", "/s/k", "1:2"),
                ("entry", "/s/k", "1:2", "file"), ("dirsync-end", "/s")]
        events = power_cut.read_record(record_text(rows))[1]
        self.assertNotIn("dirsync", [e[0] for e in events], events)
        self.assertNotIn("entry", [e[0] for e in events], events)

    def test_a_last_line_cut_inside_a_field_is_no_line(self):
        # the flush's copy "c12" cut to "c1" (another copy's name), a rename's inode cut short
        for label, last in (("a copy's name", ("sync", "/s/j", "1:2", "c12")),
                            ("an inode", ("rename", "/s/j", "/s/k", "1:23"))):
            with self.subTest(label):
                text = record_text([("base-dir", "/s", "1:1", "700"), ("base", "/s/j", "1:2", "600", "c0"),
                                    ("write", "/s/j", "1:2"), last])[:-2]
                events = power_cut.read_record(text)[1]
                self.assertEqual(events, [("write", "/s/j", "1:2")], events)
                self.assertEqual(power_cut.written_bytes(text, "/c"), {"1:2": "/c/c0"})


class BytesTheInjectorCouldNotCopy(unittest.TestCase):
    """A copy the injector could not make ("-") is no flush and never an empty file: a flush it
    names counts as none, and a written file whose start it names leaves no state to build."""
    def test_an_uncopied_flush_counts_as_none(self):
        text = record_text([("base-dir", "/s", "1:1", "700"), ("base", "/s/j", "1:2", "600", "c0"),
                            ("write", "/s/j", "1:2"), ("sync", "/s/j", "1:2", "c1"), ("write", "/s/j", "1:2"),
                            ("sync", "/s/j", "1:2", power_cut.NOT_COPIED)])
        self.assertEqual(power_cut.written_bytes(text, "/c"), {"1:2": "/c/c1"})

    def test_an_uncopied_start_of_a_written_file_is_refused(self):
        text = record_text([("base-dir", "/s", "1:1", "700"), ("base", "/s/j", "1:2", "600", power_cut.NOT_COPIED),
                            ("write", "/s/j", "1:2")])
        with self.assertRaises(ValueError):
            power_cut.written_bytes(text, "/c")

    def test_an_uncopied_start_of_a_removed_file_is_refused(self):
        # never written, its removal unflushed: the state that loses the removal needs its start
        with tempfile.TemporaryDirectory() as tmp:
            top, copies, now_dir = folders(tmp)
            gone = os.path.join(top, "j")
            put(gone, b"old")
            ino = power_cut._inode(os.lstat(gone))
            os.unlink(gone)
            text = record_text([("base-dir", top, power_cut._inode(os.lstat(top)), "700"),
                                ("base", gone, ino, "600", power_cut.NOT_COPIED), ("unlink", gone)])
            with self.assertRaises(ValueError):
                every_state_rebuilt(text, top, copies, now_dir)


class RebuildKeepsWhatACutKeeps(unittest.TestCase):
    """A power cut changes a file's bytes, never which file stands at its name (the plug-in notes
    files by device and inode), and never reaches the appliances' shares mounted below a watched
    folder (their machines keep power)."""
    def test_a_file_rewritten_to_its_durable_bytes_keeps_its_inode(self):
        with tempfile.TemporaryDirectory() as tmp:
            top, copies, now_dir = folders(tmp)
            name = os.path.join(top, "claimed")
            put(name, b"flushed")
            put(os.path.join(copies, "c0"), b"flushed")
            ino = power_cut._inode(os.lstat(name))
            rows = [("base-dir", top, power_cut._inode(os.lstat(top)), "700"),
                    ("base", name, ino, "600", "c0"), ("write", name, ino)]
            put(name, b"flushed and more, never flushed")
            held_open = open(name, "rb")  # its inode cannot be given to another file meanwhile
            self.addCleanup(held_open.close)
            held = every_state_rebuilt(record_text(rows), top, copies, now_dir)
            self.assertIn(b"flushed", {files.get("claimed") for files in held.values()}, held)
            self.assertEqual(power_cut._inode(os.lstat(name)), ino, "the rebuild made another file at the name")

    def test_a_folder_holding_a_mount_is_neither_removed_nor_entered(self):
        with tempfile.TemporaryDirectory() as tmp:
            top, copies, now_dir = folders(tmp)
            made = os.path.join(top, "127.0.1.21")  # made by the act, its name never flushed
            os.mkdir(made)
            share_file = os.path.join(made, "image")
            put(share_file, b"the appliance's")
            rows = [("base-dir", top, power_cut._inode(os.lstat(top)), "700"),
                    ("mkdir", made, power_cut._inode(os.lstat(made)))]
            with mock.patch.object(power_cut, "_mount_points", return_value=["/", made]):
                every_state_rebuilt(record_text(rows), top, copies, now_dir)
            self.assertEqual(power_cut.read_bytes(share_file), b"the appliance's")


class RemovalOnAShare(unittest.TestCase):
    """A removal on an appliance's share is done on its server: no state brings the file back,
    while the same removal on this host's disk may be lost until its folder is flushed."""
    def test_a_removal_on_a_share_is_never_lost(self):
        with tempfile.TemporaryDirectory() as tmp:
            top, copies, now_dir = folders(tmp)
            share = os.path.join(top, "share")
            os.mkdir(share)
            rows = [("base-dir", top, power_cut._inode(os.lstat(top)), "700"),
                    ("base-dir", share, power_cut._inode(os.lstat(share)), "700")]
            for folder, name in ((share, "set.evt"), (top, "claim.lock")):
                path = os.path.join(folder, name)
                put(path, b"x")
                put(os.path.join(copies, name), b"x")
                rows.append(("base", path, power_cut._inode(os.lstat(path)), "600", name))
            for folder, name in ((share, "set.evt"), (top, "claim.lock")):
                os.unlink(os.path.join(folder, name))
                rows.append(("unlink", os.path.join(folder, name)))
            text = record_text(rows)
            on_share = lambda path: path.startswith(share + "/")  # noqa: E731
            kept = [names for _, names in power_cut.states(text, None, on_share)]
            self.assertTrue(all(os.path.join(share, "set.evt") not in names.get(share, {}) for names in kept), kept)
            self.assertIn(os.path.join(top, "claim.lock"), set().union(*[names.get(top, {}) for names in kept]))
            every = [names for _, names in power_cut.states(text)]
            self.assertIn(os.path.join(share, "set.evt"), set().union(*[names.get(share, {}) for names in every]))

    def test_only_mounts_below_the_watched_folders_are_shares(self):
        with mock.patch.object(power_cut, "_mount_points",
                               return_value=["/", "/Velmora", "/opt/Velmora", "/Velmora/127.0.0.11/OST_FS1/127.0.1.11"]):
            on_share = power_cut.on_a_share(["/Velmora", "/opt/Velmora"])
        self.assertTrue(on_share("/Velmora/127.0.0.11/OST_FS1/127.0.1.11/event/1.evt"))
        self.assertFalse(on_share("/Velmora/Velmora:127.0.0.11/events/seq.dat"))
        self.assertFalse(on_share("/opt/Velmora/conf/source_event_sets/x_1.lock"))


class NamesOfAnotherProcess(unittest.TestCase):
    """A second process changed names in a folder the act changes too, flushing them itself: they
    are not in the act's record, and no state may undo them (a store another process erased put
    back from the act's start), while the act's own unflushed changes may still be lost."""
    # (name, bytes at the act's start or None, what the other process left there or None)
    OTHERS = [
        ("master.ksf", b"erased store", b"new store"),  # removed, then made anew: another file
        ("backup.ksf", b"erased backup", None),  # removed
        ("master.ksf.erased", None, b"mark"),  # made
    ]

    def test_another_process_names_stay_as_the_act_left_them(self):
        with tempfile.TemporaryDirectory() as tmp:
            top, copies, now_dir = folders(tmp)
            rows = [("base-dir", top, power_cut._inode(os.lstat(top)), "700")]
            for n, (name, data) in enumerate([(n, b) for n, b, _ in self.OTHERS if b is not None] +
                                             [("torv.lock", b""), ("mine.old", b"mine")]):
                put(os.path.join(top, name), data)
                put(os.path.join(copies, "c%d" % n), data)
                rows.append(("base", os.path.join(top, name), power_cut._inode(os.lstat(os.path.join(top, name))),
                             "600", "c%d" % n))
            # the act: its lock opened, a file of its own removed and one made, the folder never flushed
            lock, old, made = (os.path.join(top, n) for n in ("torv.lock", "mine.old", "mine.new"))
            rows.append(("create", lock, power_cut._inode(os.lstat(lock))))
            kept_open = [open(os.path.join(top, n), "rb") for n in os.listdir(top)]  # no inode given again
            self.addCleanup(lambda: [f.close() for f in kept_open])
            os.unlink(old)
            rows.append(("unlink", old))
            put(made, b"made")
            put(os.path.join(copies, "c9"), b"made")
            ino = power_cut._inode(os.lstat(made))
            rows += [("create", made, ino), ("write", made, ino), ("sync", made, ino, "c9")]
            # the other process, meanwhile: not in the act's record
            for name, before, after in self.OTHERS:
                if before is not None:
                    os.unlink(os.path.join(top, name))
                if after is not None:
                    put(os.path.join(top, name), after)
            held = every_state_rebuilt(record_text(rows), top, copies, now_dir)
            for label, files in held.items():
                for name, _, after in self.OTHERS:
                    self.assertEqual(files.get(name), after, "%s: %s" % (label, files))
            self.assertIn(b"mine", {files.get("mine.old") for files in held.values()}, held)
            self.assertIn(None, {files.get("mine.new") for files in held.values()}, held)
            self.assertIn(b"made", {files.get("mine.new") for files in held.values()}, held)


class LogNamesAfterACut(unittest.TestCase):
    """The plug-in's own log: its bytes are no answer, but a state must not invent a loss the disk
    cannot show. A rotation renames the full live log away and creates a new one at its name;
    cut before the folder's flush, the disk holds the full log under one of its two names, never
    the new file alone in its place (the old records gone)."""
    def test_the_full_log_keeps_a_name_in_every_state(self):
        with tempfile.TemporaryDirectory() as tmp:
            top, copies, now_dir = (os.path.join(tmp, n) for n in ("log", "copies", "now"))
            for d in (top, copies, now_dir):
                os.mkdir(d)
            live, full = os.path.join(top, "Velmora.log"), os.path.join(top, "Velmora.log.rotating")
            put(live, b"old records\n")
            put(os.path.join(copies, "c1"), b"old records\n")
            old = power_cut._inode(os.lstat(live))
            rows = [("base-dir", top, power_cut._inode(os.lstat(top)), "700"), ("base", live, old, "600", "c1")]
            os.rename(live, full)
            put(live, b"new record\n")
            new = power_cut._inode(os.lstat(live))
            rows += [("rename", live, full, old), ("create", live, new), ("write", live, new)]
            with mock.patch.object(power_cut, "LOG_FOLDER", top):
                held = every_state_rebuilt(record_text(rows), top, copies, now_dir)
            self.assertIn({"Velmora.log": b"old records\n"}, held.values(), held)
            for label, files in held.items():
                self.assertIn(b"old records\n", files.values(), "%s: %s" % (label, files))


class InjectorRecord(unittest.TestCase):
    """The record as the injector writes it, read by the model: a program run under the injector
    (this interpreter) makes its changes, and the states must come out of its record. A spelling
    that drifts between the two would turn every flush into none."""
    def run_under_injector(self, tmp, program, extra=None):
        watched, durable = os.path.join(tmp, "w"), os.path.join(tmp, "durable")
        os.mkdir(watched)
        os.mkdir(durable)
        env = dict(os.environ, LD_PRELOAD=injector_library(), VELMORA_FAULT_DIRS=watched,
                   VELMORA_FAULT_DURABLE=durable, **(extra or {}))
        p = subprocess.run([sys.executable, "-c", program, watched, tmp], env=env, capture_output=True, text=True, timeout=120)
        with open(os.path.join(durable, "record"), errors="surrogateescape") as f:
            return p, watched, f.read()

    def setUp(self):
        self.assertTrue(os.path.exists(injector_library()), "no injector at %s" % injector_library())

    def test_a_flushed_rename_is_kept_in_every_state(self):
        program = """
import os, sys
w = sys.argv[1]
fd = os.open(os.path.join(w, "t"), os.O_WRONLY | os.O_CREAT, 0o600)
os.write(fd, b"bytes")
os.fsync(fd)
os.close(fd)
os.rename(os.path.join(w, "t"), os.path.join(w, "f"))
d = os.open(w, os.O_RDONLY | os.O_DIRECTORY)
os.fsync(d)
"""
        with tempfile.TemporaryDirectory() as tmp:
            p, watched, text = self.run_under_injector(tmp, program)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertIn("dirsync-end\t%s\n" % watched, text)
            built = power_cut.states(text)
            self.assertEqual([sorted(os.path.basename(n) for n in names[watched]) for _, names in built], [["f"]], built)

    def test_the_cut_waits_for_a_write_and_its_record(self):
        # One thread writes a large block; the other, once the file has grown (seen through a
        # second name outside the watched folder), makes the call that takes the cut. The cut
        # must come after the write and its record: a file with bytes on disk and no write in
        # the record would keep those bytes in every state, hiding the cut before its flush.
        program = """
import os, sys, threading
w, tmp = sys.argv[1], sys.argv[2]
path, seen = os.path.join(w, "big"), os.path.join(tmp, "big-seen")
fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
os.link(path, seen)
def writer():
    os.write(fd, b"x" * (256 << 20))
threading.Thread(target=writer).start()
while os.stat(seen).st_size == 0:
    pass
os.stat(path)  # the cut
"""
        with tempfile.TemporaryDirectory() as tmp:
            p, watched, text = self.run_under_injector(
                tmp, program, {"VELMORA_FAULT_KIND": "stat", "VELMORA_FAULT_N": "1", "VELMORA_FAULT_ACT": "kill-after"})
            self.assertEqual(p.returncode, -9, p.stderr)
            big = os.path.join(watched, "big")
            size = os.stat(big).st_size
            self.assertEqual(size, 256 << 20, "the cut came in the middle of the write")
            ino = power_cut._inode(os.lstat(big))
            self.assertIn(("write", big, ino), power_cut.read_record(text)[1])


class InjectorInAForkedChild(unittest.TestCase):
    """A child forked while another thread of the parent held the injector's descriptor table
    closes and duplicates descriptors before its exec (the log rotation's compressor, a command's
    launch): it must never wait on the table's lock, which no thread of the child will release."""
    PROGRAM = """
import os, sys, threading, time, warnings
warnings.simplefilter("ignore")
w = sys.argv[1]
path = os.path.join(w, "f")
os.close(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600))
def churn():
    while True:
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600))
threading.Thread(target=churn, daemon=True).start()
fd = os.open(path, os.O_RDONLY)
for _ in range(300):
    pid = os.fork()
    if pid == 0:
        os.dup2(fd, 50)
        os.close(50)
        os.close(fd)
        os._exit(0)
    end = time.time() + 10
    while os.waitpid(pid, os.WNOHANG)[0] == 0:
        if time.time() > end:
            os.kill(pid, 9)
            print("a forked child hung")
            sys.exit(3)
        time.sleep(0.001)
"""

    def test_a_forked_child_never_waits_on_the_parents_lock(self):
        self.assertTrue(os.path.exists(injector_library()), "no injector at %s" % injector_library())
        with tempfile.TemporaryDirectory() as tmp:
            env = dict(os.environ, LD_PRELOAD=injector_library(), VELMORA_FAULT_DIRS=tmp)
            p = subprocess.run([sys.executable, "-c", self.PROGRAM, tmp], env=env, capture_output=True, text=True,
                               timeout=600)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)


if __name__ == "__main__":
    unittest.main()
