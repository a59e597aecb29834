#!/usr/bin/python3
"""The sweep's own verdicts on a clean pass, its reach, the kernel's count and the images road's
answer: each shown able to fail on a made-up pass (no sandbox, no appliance)."""
import contextlib
import io
import os
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kernel_calls  # noqa: E402
import sites  # noqa: E402
import sweep  # noqa: E402

SHARE = "/Velmora/A/OST_FS1"


def clean(**over):
    r = {"held": True, "rc": 0, "kernel_seen": 12, "calls": ["read 1 %s/%s:%s:velmora_ost_img" % (SHARE, sweep.IMAGE, sweep.DATE)]}
    r.update(over)
    return r


class CleanPass(unittest.TestCase):
    def setUp(self):
        self.reach = dict(sweep.REACH)
        sweep.REACH["t"] = ["read /Velmora/*/OST_FS1/*:velmora_ost_img"]

    def tearDown(self):
        sweep.REACH.clear()
        sweep.REACH.update(self.reach)

    def test_a_standing_pass_is_not_broken(self):
        self.assertEqual(sweep.clean_pass_broken("t", clean(), ""), [])

    def test_what_breaks_a_clean_pass(self):
        cases = [
            ("the act reported failure", clean(rc=1), "reported failure"),
            ("the trace saw no call", clean(kernel_seen=0), "no call on a watched path"),
            ("only a look at the mount", clean(calls=["stat 1 /Velmora/A/OST_FS1"]), "reaches no call"),
            ("a read of a lock file", clean(calls=["read 1 /Velmora/A/OST_FS1/x/.lock"]), "reaches no call"),
            ("another kind on the file", clean(calls=["stat 1 %s/%s:%s:velmora_ost_img" % (SHARE, sweep.IMAGE, sweep.DATE)]),
             "reaches no call"),
            ("its own check failed", dict(clean(), held=False, why="boom"), "boom"),
        ]
        for what, r, text in cases:
            with self.subTest(what):
                found = sweep.clean_pass_broken("t", r, "")
                self.assertTrue(any(text in f for f in found), found)


class LinkedEraseReach(unittest.TestCase):
    def test_the_link_at_a_store_file_out_of_use_removed_by_its_own_call(self):
        # Every call of the erase on the store's files but the removal of the link: the reach
        # names that removal, which no other call of the erase makes.
        keys = "/opt/Velmora/keys/"
        without_the_links_removal = ["unlink 1 %smaster.ksf.new" % keys, "unlink 2 %sbackup.ksf.new" % keys,
                                     "unlink 3 %smaster.ksf.erased.new" % keys, "rename 1 %smaster.ksf.erased" % keys,
                                     "rename 2 %smaster.ksf.erasing" % keys, "rename 3 %sbackup.ksf.erasing" % keys,
                                     "rename 4 %smaster.ksf.erase-kept" % keys, "unlink 4 %sbackup.ksf.erasing" % keys]
        r = {"held": True, "rc": 0, "kernel_seen": 40, "calls": without_the_links_removal}
        self.assertNotEqual(sweep.clean_pass_broken("keys-erase-linked", r, ""), [])


class ExtentCopyRoads(unittest.TestCase):
    def test_the_copy_with_no_old_form_journal_is_swept(self):
        # The state of every pair written by this version: no old-form journal beside its own.
        plain = [road for road, (setup, act, *_rest) in sweep.ROADS.items()
                 if setup is sweep.extent_setup and act is sweep.extent_act]
        self.assertNotEqual(plain, [])


class TwoSetsOrder(unittest.TestCase):
    def test_a_number_left_unused_by_a_failed_add_is_no_order_fault(self):
        # The spool may leave a number unused when an add fails (the one-set refresh's check counts
        # events, not numbers): the sets' order is told by their payloads, in the numbers' order.
        cases = [("no number skipped", [1, 2]), ("number 2 left unused", [1, 3]), ("number 1 left unused", [2, 3])]
        for what, numbers in cases:
            order = [sweep.IM_IMAGE, sweep.SECOND_IM_IMAGE]
            by_number = dict(zip(numbers, order))
            pulled = "".join("event %d type 1 payload 10\n" % n for n in numbers)

            def host(*args, **kw):
                return (0, pulled if args[0] == "events" else "", "")

            def payload(path):
                n = int(os.path.basename(path).split(".")[0])
                return ("...%s..." % by_number[n]).encode() if n in by_number else None

            with self.subTest(what), mock.patch.object(sweep, "ost_host", side_effect=host), \
                    mock.patch.object(sweep, "file_bytes", side_effect=payload):
                self.assertEqual(sweep.two_sets_check(sweep.Ctx(), 0, ""), (True, ""))


class CountedCalls(unittest.TestCase):
    def test_a_pass_without_calls_says_why(self):
        cases = [
            ("a case error", {"held": False, "why": "case error: 'boom'"}, "", "case error: 'boom'"),
            ("no verdict", None, "no verdict within 240 s", "no verdict within 240 s"),
        ]
        for what, r, why, text in cases:
            with self.subTest(what):
                out = sweep.counted_calls_text("t", r, why)
                self.assertIn("t clean pass recorded no calls", out)
                self.assertIn(text, out)

    def test_a_pass_prints_its_calls(self):
        out = sweep.counted_calls_text("t", clean(unseen=[["read", "/x", 2, ""]]), "")
        self.assertEqual(out.splitlines(), ["t read 1 %s/%s:%s:velmora_ost_img" % (SHARE, sweep.IMAGE, sweep.DATE),
                                            "t kernel-unseen read /x 2"])


class PathPattern(unittest.TestCase):
    def test_star_stays_in_one_folder(self):
        for pattern, path, want in [
            ("/opt/Velmora/conf/*.xml", "/opt/Velmora/conf/ost_conf.xml", True),
            ("/opt/Velmora/conf/*.xml", "/opt/Velmora/conf/sub/ost_conf.xml", False),
            ("/Velmora/*/OST_FS?/x", "/Velmora/A/OST_FS1/x", True),
            ("/Velmora/*/OST_FS?/x", "/Velmora/A/b/OST_FS1/x", False),
            ("/opt/Velmora/credentials-?", "/opt/Velmora/credentials-A", True),
        ]:
            with self.subTest(pattern=pattern, path=path):
                self.assertEqual(kernel_calls.path_match(pattern, path), want)


class KnownUnseen(unittest.TestCase):
    def verdict(self, listed, unseen):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            f.write(listed)
        try:
            return sweep.unseen_verdict(unseen, f.name)
        finally:
            os.unlink(f.name)

    def test_listed_exactly(self):
        listed = "images,delete read /opt/Velmora/conf/*.xml 3 | stdio\n"
        conf = [("read", "/opt/Velmora/conf/ost_conf.xml", 3, "")]
        self.assertEqual(self.verdict(listed, {"images": conf, "delete": conf}), [])

    def test_what_the_list_does_not_cover(self):
        listed = "images read /opt/Velmora/conf/*.xml 3 | stdio\n"
        cases = [
            ("a new uncounted reader on the same path", {"images": [("read", "/opt/Velmora/conf/ost_conf.xml", 4, "")]}),
            ("a file in a folder below", {"images": [("read", "/opt/Velmora/conf/sub/a.xml", 3, "")]}),
            ("another class", {"images": [("fstat", "/opt/Velmora/conf/ost_conf.xml", 3, "")]}),
            ("another road", {"images": [("read", "/opt/Velmora/conf/ost_conf.xml", 3, "")],
                              "delete": [("read", "/opt/Velmora/conf/ost_conf.xml", 3, "")]}),
            ("an entry no call uses any more", {"images": []}),
        ]
        for what, unseen in cases:
            with self.subTest(what):
                self.assertNotEqual(self.verdict(listed, unseen), [])

    def test_an_entry_of_a_road_that_did_not_run_is_not_judged(self):
        self.assertEqual(self.verdict("images read /a/b 1 | x\n", {"delete": []}), [])


class ListedLines(unittest.TestCase):
    CALLS = ["rename 1 /opt/Velmora/log/Velmora.log.rotating", "rename 2 /opt/Velmora/log/Velmora.log.2.gz",
             "fsync 1 /opt/Velmora/log/Velmora.log.rotating.gz"]

    def test_a_line_reaches_only_a_call_its_road_makes(self):
        cases = [
            ("rotation rename 2 errno EIO", True),
            ("rotation rename 3 errno EIO", False),  # past the count
            ("rotation rename@.2.gz 1 errno EIO", True),
            ("rotation rename@.2.gz 2 kill-after", False),  # past the count on that path
            ("rotation rename@.9.gz 1 errno EIO", False),  # the text matches nothing
            ("rotation unlink 1 errno EIO", False),  # no call of that kind
        ]
        for line, reaches in cases:
            with self.subTest(line):
                self.assertEqual(sweep.listed_line_reaches(line, self.CALLS), reaches)


class IgnoredFlush(unittest.TestCase):
    def test_a_kept_file_whose_flush_failed(self):
        out, arch = "/opt/Velmora/log/Velmora.log.rotating.gz", "/opt/Velmora/log/Velmora.log.1.gz"
        tmp, lst = "/opt/Velmora/x/a.list.tmp", "/opt/Velmora/x/a.list"
        cases = [
            ("renamed after the failure", ["fsync-failed " + out, "rename %s %s" % (out, arch)], {arch}, out),
            ("written, failed, kept", ["write " + lst, "fsync-failed " + lst], {lst}, lst),
            ("written, failed, published", ["write " + tmp, "fsync-failed " + tmp, "rename %s %s" % (tmp, lst)],
             {lst}, tmp),
            ("abandoned", ["write " + tmp, "fsync-failed " + tmp], set(), None),
            ("written again and flushed", ["write " + tmp, "fsync-failed " + tmp, "write " + tmp, "fsync " + tmp,
                                           "rename %s %s" % (tmp, lst)], {lst}, None),
            ("removed, made anew empty, flushed and published",
             ["create " + tmp, "fsync-failed " + tmp, "unlink " + tmp, "create " + tmp, "fsync " + tmp,
              "rename %s %s" % (tmp, lst)], {lst}, None),
            ("removed, made anew and published unflushed",
             ["write " + tmp, "fsync-failed " + tmp, "unlink " + tmp, "create " + tmp, "write " + tmp,
              "rename %s %s" % (tmp, lst)], {lst}, tmp),
            ("flushed again, not written again", ["write " + tmp, "fsync-failed " + tmp, "fsync " + tmp], {tmp}, tmp),
            ("nothing written, nothing renamed", ["fsync-failed " + lst], {lst}, None),
            ("the plug-in's own log", ["write /opt/Velmora/log/Velmora.log", "fsync-failed /opt/Velmora/log/Velmora.log"],
             {"/opt/Velmora/log/Velmora.log"}, None),
            ("no failure", ["write " + lst, "fsync " + lst], {lst}, None),
        ]
        for what, trace, present, found in cases:
            with self.subTest(what):
                self.assertEqual(sweep.ignored_flush(trace, lambda p: p in present), found)

    def test_bytes_written_after_the_retry_flush(self):
        # A retry counts only when its flush comes after the last write of the file it keeps:
        # bytes written after that flush and published are as unflushed as the first ones.
        tmp, lst = "/opt/Velmora/x/a.list.tmp", "/opt/Velmora/x/a.list"
        cases = [
            ("removed, made anew, flushed empty, then written and published",
             ["write " + tmp, "fsync-failed " + tmp, "unlink " + tmp, "create " + tmp, "fsync " + tmp,
              "write " + tmp, "rename %s %s" % (tmp, lst)], {lst}),
            ("written again, flushed, written once more and published",
             ["write " + tmp, "fsync-failed " + tmp, "write " + tmp, "fsync " + tmp, "write " + tmp,
              "rename %s %s" % (tmp, lst)], {lst}),
        ]
        for what, trace, present in cases:
            with self.subTest(what):
                self.assertEqual(sweep.ignored_flush(trace, lambda p: p in present), tmp)


class Listing(unittest.TestCase):
    def test_answers_against_the_disk(self):
        with tempfile.TemporaryDirectory() as share:
            with open(os.path.join(share, "%s:%s:velmora_ost_img" % (sweep.IMAGE, sweep.DATE)), "wb") as f:
                f.write(b"\0" * (sweep.HEADER + 10))
            good = "%s %s 10 bytes\n" % (sweep.IMAGE, sweep.DATE)
            saved = sweep.share_dir
            sweep.share_dir = lambda: share
            try:
                self.assertEqual(sweep.listing_against_disk(good + sweep.STDERR_MARK + "a log line\n"), "")
                for what, answer in [("twice", good + good), ("odd line", good + "x 1: 2060001 (lost)\n"),
                                     ("size", good.replace(" 10 ", " 11 ")), ("empty", "")]:
                    with self.subTest(what):
                        self.assertNotEqual(sweep.listing_against_disk(answer + sweep.STDERR_MARK), "")
            finally:
                sweep.share_dir = saved


class SiteScan(unittest.TestCase):
    def test_the_calls_that_create_rename_or_remove(self):
        source = "\n".join([
            "int Rename(const char *a) {",                               # 1 a function of its own name
            "    (void)rename(a, b);",                                    # 2 found
            "    v.erase(std::remove(v.begin(), v.end(), x));",          # 3 an algorithm
            '    LOG("Call remove(%s) failed", p);',                      # 4 text in quotes
            "    int fd = open(p, O_RDONLY);",                            # 5 opens no new name
            "    int flags = O_WRONLY | O_CREAT;",                        # 6
            "    int fd2 = open(p, flags, 0600);",                        # 7 found (O_CREAT just before)
            "    // unlink(p) in a comment",                              # 8
            "    *out = NeritFopen(dst, NERIT_OPEN_NEW);",                # 9 found
            "    FILE *f = fopen(p, \"r\");",                             # 10 reads
            "    FILE *g = fopen(p, \"a\");",                             # 11 found
            "    return ::unlink(p) == 0;",                               # 12 found
            "}",
        ])
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "src"))
            with open(os.path.join(root, "src", "x.cpp"), "w") as f:
                f.write(source)
            found = [(line, call) for _, line, call, _, _ in sites.scan(root)]
        self.assertEqual(found, [(2, "rename"), (7, "open"), (9, "NeritFopen"), (11, "fopen"), (12, "unlink")])

    SOURCE = "\n".join([
        "namespace {",                                                # 1
        "const int LIMIT = Limit(3);",                                # 2 no body: not a function
        "bool Take(const std::string& p)",                            # 3
        "{",                                                          # 4
        "    if (Ready(p)) {",                                        # 5 a call, not a function
        "        (void)unlink((p + \".a\").c_str());",                 # 6 Take:unlink((p + "").c_str())
        "    }",                                                      # 7
        "    return unlink(p.c_str()) == 0 &&",                       # 8 Take:unlink(p.c_str())
        "        unlink(p.c_str()) == 0;",                            # 9 the same call again: #2
        "}",                                                          # 10
        "class Lock {",                                               # 11
        "public:",                                                    # 12
        "    explicit Lock(const char *path)",                        # 13 a constructor in its class
        "    {",                                                      # 14
        "        m_fd = open(path, O_RDWR | O_CREAT, 0600);",         # 15 Lock:open(path)
        "    }",                                                      # 16
        "};",                                                         # 17
        "}  // namespace",                                            # 18
        "int Store::Put(int dir, const char *name) const {",          # 19
        "    return renameat(dir, name, dir, \"x\");",                 # 20 Store::Put:renameat(dir)
        "}",
    ])

    def scan_of(self, source):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "src"))
            with open(os.path.join(root, "src", "x.cpp"), "w") as f:
                f.write(source)
            return root, sites.scan(root)

    def test_a_place_is_named_by_its_function_and_call_not_its_line(self):
        _, found = self.scan_of(self.SOURCE)
        self.assertEqual([(line, name) for _, line, _, _, name in found], [
            (6, 'src/x.cpp:Take:unlink((p + "").c_str())'), (8, "src/x.cpp:Take:unlink(p.c_str())"),
            (9, "src/x.cpp:Take:unlink(p.c_str())#2"), (15, "src/x.cpp:Lock:open(path)"),
            (20, "src/x.cpp:Store::Put:renameat(dir)")])
        # an edit above the places moves their lines, not their names
        _, moved = self.scan_of("// a new first line\nint Other() {\n    return 0;\n}\n" + self.SOURCE)
        self.assertEqual([name for *_, name in moved], [name for *_, name in found])

    def test_the_list_fails_both_ways_and_on_a_name_it_no_longer_finds(self):
        names = ['src/x.cpp:Take:unlink((p + "").c_str())', "src/x.cpp:Take:unlink(p.c_str())",
                 "src/x.cpp:Take:unlink(p.c_str())#2", "src/x.cpp:Lock:open(path)", "src/x.cpp:Store::Put:renameat(dir)"]
        saved = sites.resolve
        try:
            with tempfile.TemporaryDirectory() as root:
                os.makedirs(os.path.join(root, "src"))
                with open(os.path.join(root, "src", "x.cpp"), "w") as f:
                    f.write(self.SOURCE)
                listed = os.path.join(root, "unreached.txt")

                def verdict(listed_names, passed_lines):
                    with open(listed, "w") as f:
                        f.write("# a comment\n" + "".join("%s | why\n" % n for n in listed_names))
                    sites.resolve = lambda _root, _records: ({("src/x.cpp", l) for l in passed_lines},
                                                             {("src/x.cpp", l) for l in passed_lines})
                    with contextlib.redirect_stdout(io.StringIO()):
                        return sites.verdict(root, {"road": ["x"]}, listed)

                self.assertEqual(verdict(names[1:], [6]), [])  # the passed place unlisted, the others listed
                new_place = verdict(names[2:], [6])            # a place neither passed nor listed
                self.assertEqual(len(new_place), 1)
                self.assertIn("Take:unlink(p.c_str()) (line 8) is passed by no road", new_place[0])
                now_passed = verdict(names[1:], [6, 15])       # a listed place that a road passes
                self.assertEqual(len(now_passed), 1)
                self.assertIn("Lock:open(path) is passed by road: remove it", now_passed[0])
                gone = verdict(names[1:] + ["src/x.cpp:Take:unlink(q)"], [6])  # a listed name no place has
                self.assertEqual(len(gone), 1)
                self.assertIn("Take:unlink(q) is listed", gone[0])
                missed = verdict(names[1:], [6, 11])           # a call on a line the scan does not find
                self.assertEqual(len(missed), 1)
                self.assertIn("src/x.cpp:11, which the scan of the sources does not find", missed[0])
        finally:
            sites.resolve = saved

    def test_a_place_only_a_failed_call_reaches_is_passed_by_the_case_it_names(self):
        saved = sites.resolve
        try:
            with tempfile.TemporaryDirectory() as root:
                os.makedirs(os.path.join(root, "src"))
                with open(os.path.join(root, "src", "x.cpp"), "w") as f:
                    f.write(self.SOURCE)
                listed = os.path.join(root, "unreached.txt")
                with open(listed, "w") as f:
                    f.write('src/x.cpp:Take:unlink(p.c_str()) | why\nsrc/x.cpp:Take:unlink(p.c_str())#2 | why\n'
                            "src/x.cpp:Lock:open(path) | case road open 2 errno EIO | taken back after a failure\n"
                            "src/x.cpp:Store::Put:renameat(dir) | why\n")
                # the records of a road or a case: the lines its act passed
                sites.resolve = lambda _root, records: ({("src/x.cpp", int(l)) for l in records},) * 2

                def verdict(case_records, why=""):
                    with contextlib.redirect_stdout(io.StringIO()):
                        return sites.verdict(root, {"road": ["6"]}, listed,
                                             {"road open 2 errno EIO": (case_records, why)})

                self.assertEqual(verdict(["15"]), [])
                elsewhere = verdict(["20"])  # the case passes another place only
                self.assertEqual(len(elsewhere), 1)
                self.assertIn("Lock:open(path): its case road open 2 errno EIO does not pass it", elsewhere[0])
                fell = verdict(None, "the image is lost")  # the case did not hold
                self.assertEqual(len(fell), 1)
                self.assertIn("did not hold: the image is lost", fell[0])
                with contextlib.redirect_stdout(io.StringIO()):  # its case never ran
                    self.assertEqual(len(sites.verdict(root, {"road": ["6"]}, listed, {})), 1)
        finally:
            sites.resolve = saved


class PowerCutRebuild(unittest.TestCase):
    """A spool's add on real files, then each crash state rebuilt over them from a record."""
    def test_states_rebuilt_from_what_was_flushed(self):
        import power_cut
        with tempfile.TemporaryDirectory() as tmp:
            top, copies, now_dir, outside = (os.path.join(tmp, n) for n in ("s", "copies", "now", "outside"))
            for d in (top, copies, now_dir, outside):
                os.mkdir(d)
            ino = lambda p: power_cut._inode(os.lstat(p))  # noqa: E731
            path = lambda n: os.path.join(top, n)  # noqa: E731
            for name, data in (("seq.high.1", b""), ("seq.dat", b"\x01")):
                with open(path(name), "wb") as f:
                    f.write(data)
            with open(os.path.join(copies, "c1"), "wb") as f:
                f.write(b"\x01")
            with open(os.path.join(outside, "kept"), "wb") as f:
                f.write(b"outside")
            record = [("base-dir", top, ino(top), "700"), ("base", path("seq.high.1"), ino(path("seq.high.1")), "600", ""),
                      ("base", path("seq.dat"), ino(path("seq.dat")), "600", "c1")]
            os.rename(path("seq.high.1"), path("seq.high.2"))
            record.append(("rename", path("seq.high.1"), path("seq.high.2"), ino(path("seq.high.2"))))
            with open(path("2.evt"), "wb") as f:
                f.write(b"event")
            record += [("create", path("2.evt"), ino(path("2.evt"))), ("write", path("2.evt"), ino(path("2.evt")))]
            with open(path("seq.dat.tmp"), "wb") as f:
                f.write(b"\x02")
            with open(os.path.join(copies, "c2"), "wb") as f:
                f.write(b"\x02")
            record += [("create", path("seq.dat.tmp"), ino(path("seq.dat.tmp"))),
                       ("write", path("seq.dat.tmp"), ino(path("seq.dat.tmp"))),
                       ("sync", path("seq.dat.tmp"), ino(path("seq.dat.tmp")), "c2")]
            os.rename(path("seq.dat.tmp"), path("seq.dat"))
            record.append(("rename", path("seq.dat.tmp"), path("seq.dat"), ino(path("seq.dat"))))
            os.symlink(os.path.join(outside, "kept"), path("link"))  # made by no call the record shows
            text = "".join("\t".join(f) + "\n" for f in record)
            base = power_cut.read_record(text)[0]
            written = power_cut.written_bytes(text, copies)
            now, _ = power_cut.snapshot_now([top], now_dir)
            built = dict(power_cut.states(text))

            def held(label):
                power_cut.rebuild(built[label], written, base, copies, now, [top])
                return {n: power_cut.read_bytes(path(n)) for n in sorted(os.listdir(top))}

            self.assertEqual(held("rename %s %s lost, every other change kept" % (path("seq.high.1"), path("seq.high.2"))),
                             {"seq.high.1": b"", "2.evt": b"", "seq.dat": b"\x02"})
            self.assertEqual(held("every unflushed change of a name lost"), {"seq.high.1": b"", "seq.dat": b"\x01"})
            self.assertEqual(held("every unflushed change of a name kept"),
                             {"seq.high.2": b"", "2.evt": b"", "seq.dat": b"\x02"})
            self.assertEqual(power_cut.read_bytes(os.path.join(outside, "kept")), b"outside")


if __name__ == "__main__":
    unittest.main()
