#!/usr/bin/python3
"""The sweep's own verdicts on a clean pass, its reach, the kernel's count and the images road's
answer: each shown able to fail on a made-up pass (no sandbox, no appliance)."""
import contextlib
import io
import itertools
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kernel_calls  # noqa: E402
import ledger  # noqa: E402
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

    def test_the_order_is_asked_where_the_listing_failed(self):
        # A set whose own marker cannot be examined, or whose add fails, waits alone: the other may
        # come first. The listing failing, or no fault, must never change the order.
        cases = [  # (the case's kind, the events' images in number order, held)
            ("count", [sweep.IM_IMAGE, sweep.SECOND_IM_IMAGE], True),
            ("count", [sweep.SECOND_IM_IMAGE, sweep.IM_IMAGE], False),
            ("readdir@/OST_FS9/", [sweep.SECOND_IM_IMAGE, sweep.IM_IMAGE], False),
            ("stat@_target_complete", [sweep.SECOND_IM_IMAGE, sweep.IM_IMAGE], True),
            ("open", [sweep.SECOND_IM_IMAGE, sweep.IM_IMAGE], True),
            ("open", [sweep.IM_IMAGE, sweep.IM_IMAGE], False),  # one set twice, the other lost
            ("open", [sweep.IM_IMAGE], False),
        ]
        for kind, images, held in cases:
            pulled = "".join("event %d type 1 payload 10\n" % (n + 1) for n in range(len(images)))

            def host(*args, **kw):
                return (0, pulled if args[0] == "events" else "", "")

            def payload(path, images=images):
                n = int(os.path.basename(path).split(".")[0])
                return ("...%s..." % images[n - 1]).encode()

            ctx = sweep.Ctx()
            ctx.notes["case"] = (kind, 1, "errno")
            with self.subTest(kind=kind, images=images), mock.patch.object(sweep, "ost_host", side_effect=host), \
                    mock.patch.object(sweep, "file_bytes", side_effect=payload):
                self.assertEqual(sweep.two_sets_check(ctx, 0, "")[0], held)


class BackupCut(unittest.TestCase):
    def test_a_failure_answer_stands_only_on_the_cut(self):
        # With no fault the cut must come: a failure answer of an image never cut proves nothing.
        # A fault may stop the backup before its header, so there a failure with no cut is an
        # ordinary failed backup (the retry's check). A success answer is always short.
        cases = [  # (the case's kind, the cut, the answer, held)
            ("count", True, 1, True),
            ("count", False, 1, False),
            (None, False, 1, False),  # a self-test's act: no case, no fault
            ("count", True, 0, False),
            ("open", False, 1, True),
            ("read@velmora_ost_img", True, 0, False),
        ]
        for kind, cut, rc, held in cases:
            ctx = sweep.Ctx()
            if kind:
                ctx.notes["case"] = (kind, 1, "errno")
            if cut:
                ctx.notes["cut"] = "/made/up/image"
            with self.subTest(kind=kind, cut=cut, rc=rc), \
                    mock.patch.object(sweep, "backup_check", return_value=(True, "")):
                self.assertEqual(sweep.cut_backup_check(ctx, rc, "made up")[0], held)

    def test_a_cut_after_the_writer_answered_is_no_cut_under_it(self):
        # The host's create writes the header and answers failure at once, reading nothing from
        # the pipe; its image stays while the process ends. A cut of that image afterwards came
        # under no writer: the fault-free run's failure answer proves nothing of the cut.
        with tempfile.TemporaryDirectory() as d:
            share = os.path.join(d, "share", "mnt")
            os.makedirs(share)
            image = os.path.join(share, "%s:%s:velmora_ost_img" % (sweep.IMAGE, sweep.DATE))

            def host(*args, **kwargs):
                fd = os.open(args[-1], os.O_RDONLY)  # the data's pipe, as the host opens it
                with open(image, "wb") as f:
                    f.write(b"H" * 4096)  # the create's header, then the create's failure
                os.close(fd)
                ended = time.monotonic() + 5  # the host's process still ending
                while os.path.getsize(image) and time.monotonic() < ended:
                    time.sleep(0.01)
                return 1, "", "ost-host: create image failed\n"

            ctx = sweep.Ctx()
            ctx.notes["case"] = ("count", 0, "none")
            with mock.patch.dict(os.environ, {"VELMORA_TESTBED_STATE": d}), \
                    mock.patch.object(sweep, "IMG", os.path.join(d, "share", "*", "%s:" + sweep.DATE + ":velmora_ost_img")), \
                    mock.patch.object(sweep, "ost_host", side_effect=host), \
                    mock.patch.object(sweep, "backup_check", return_value=(True, "")):
                rc, out = sweep.cut_backup_act(ctx, None)
                self.assertEqual(sweep.cut_backup_check(ctx, rc, out)[0], False, ctx.notes.get("cut"))


class PulledEvents(unittest.TestCase):
    def test_a_pull_cut_by_its_time_bound_is_pulled_on(self):
        # The first pull's host held up past its bound after two events: the third still counts.
        script = ["event 1 x\nevent 2 x\n", "event 3 x\n", "", ""]
        froms = []

        def host(*args, **kwargs):
            if args[0] != "events":
                return 0, "", ""
            froms.append(args[args.index("--from") + 1])
            return 0, script[(len(froms) - 1) % len(script)], ""

        with mock.patch.object(sweep, "ost_host", side_effect=host):
            self.assertEqual(sweep.events_of_b_after_refreshes(), ([1, 2, 3], None))
            self.assertEqual(froms, ["1", "3", "4", "4"])
            self.assertEqual(sweep.refresh_check(sweep.Ctx(), 1, "")[0], False)  # one set, three events


class ReplyCase(unittest.TestCase):
    def test_the_check_sees_the_reply_fault(self):
        # A reply case's act ran under a fault: its check must not take it for a fault-free run.
        seen = []

        def check(road, ctx, rc, out, road_check, source):
            seen.append(sweep.fault_kind(ctx))
            return True, ""

        road = sweep.reply_acts.ROADS[0]
        with mock.patch.dict(sweep.ROADS, {road: (lambda ctx: None, None, None, {})}), \
                mock.patch.object(sweep.reply_acts, "_source_file", return_value="/made/up"), \
                mock.patch.object(sweep, "file_bytes", return_value=b""), \
                mock.patch.object(sweep, "simctl"), \
                mock.patch.object(sweep.reply_acts, "_act", return_value=(1, "")), \
                mock.patch.object(sweep.reply_acts, "_handled", return_value=[]), \
                mock.patch.object(sweep.reply_acts, "_check", side_effect=check):
            sweep.reply_acts.run_case(road, "reply", 1, "drop")
        self.assertEqual(seen, ["reply"])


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
            ("rotation rename@=/opt/Velmora/log/Velmora.log.2.gz 1 errno EIO", True),  # that path alone
            ("rotation rename@=/opt/Velmora/log/Velmora.log.2.gz 2 errno EIO", False),
            ("rotation rename@=/opt/Velmora/log/Velmora.log 1 errno EIO", False),  # a path it holds, not its own
        ]
        for line, reaches in cases:
            with self.subTest(line):
                self.assertEqual(sweep.listed_line_reaches(line, self.CALLS), reaches)

    def test_a_reply_line_pinned_to_a_request_path(self):
        # A status query's path holds the task start's: "=" counts the starts alone.
        start = "/arrayDesk/rest/SIMDEV0000000A/file_copy_task"
        replies = ["reply 1 POST A " + start, "reply 2 POST A %s/showFileCopyTask" % start,
                   "reply 3 POST A %s/showFileCopyTask" % start, "reply 4 DELETE A %s/7" % start,
                   "reply 5 POST A " + start]
        cases = [("copy reply@=%s 2 drop" % start, True),
                 ("copy reply@=%s 3 drop" % start, False),
                 ("copy reply@file_copy_task 5 drop", True),
                 ("copy reply@showFileCopyTask 3 drop", False),
                 ("copy reply@POST 1 drop", False)]  # the simulator matches the path alone
        for line, reaches in cases:
            with self.subTest(line):
                self.assertEqual(sweep.listed_line_reaches(line, replies), reaches)
        self.assertEqual(sweep.reply_acts.rule_match("=" + start), {"path_regex": "^%s$" % re.escape(start)})
        self.assertEqual(sweep.reply_acts.rule_match("file_copy_task"), {"path_contains": "file_copy_task"})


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


class PowerCutRunsDiffer(unittest.TestCase):
    """A power-cut case runs its act once per state, each run in a sandbox of its own; another
    thread's calls can move the cut, so the runs build other states. Each run here is the real
    state check (power_cut_check) on a made-up act over real files; what an act leaves is named
    by the files it creates (a flushed one per name, none of its folder): a run of act ("a",
    "b") builds the folder empty, with both, and with each alone."""
    def run_act(self, tmp, names, extra, check):
        import power_cut
        top = os.path.join(tmp, "watched")  # the same path at every run, as in each sandbox
        state = tempfile.mkdtemp(dir=tmp)
        if os.path.isdir(top):
            for n in os.listdir(top):
                os.unlink(os.path.join(top, n))
        else:
            os.mkdir(top)
        with mock.patch.dict(os.environ, dict(extra, VELMORA_TESTBED_STATE=state)):
            durable = sweep.scratch("durable")
            os.makedirs(durable)
            ino = lambda p: power_cut._inode(os.lstat(p))  # noqa: E731
            rows = [("base-dir", top, ino(top), "700")]
            for i, name in enumerate(names):
                name, data = name if isinstance(name, tuple) else (name, name.encode())
                path = os.path.join(top, name)
                with open(path, "wb") as f:
                    f.write(data)
                with open(os.path.join(durable, "c%d" % i), "wb") as f:
                    f.write(data)
                rows += [("create", path, ino(path)), ("write", path, ino(path)), ("sync", path, ino(path), "c%d" % i)]
            with open(os.path.join(durable, "record"), "w") as f:
                f.write("".join("\t".join(r) + "\n" for r in rows))
            result = {"road": "t", "held": True, "why": "", "hit": "x"}
            held, why, result["states"] = sweep.power_cut_check(sweep.Ctx(), check, -9, "", top, result)
            result.update(held=held, why=why)
            return json.loads(json.dumps(result)), ""  # as the sandbox's output gives it

    def case(self, acts, bad=None):
        """The case's verdict when its runs make the acts in turn, over and over, and each state
        the check saw (the names of the folder). The states of two acts are not the same even
        where the folder is: the check also sees what stood right before the cut."""
        seen = []

        def check(ctx, rc, out):
            names = tuple(sorted(os.listdir(self.top)))
            seen.append(names)
            return (False, "%s found" % bad) if bad in names else (True, "")

        with tempfile.TemporaryDirectory() as tmp:
            self.top = os.path.join(tmp, "watched")
            runs = itertools.cycle(acts)

            def sandboxed(c, timeout, extra=None):
                return self.run_act(tmp, next(runs), extra or {}, check)
            with mock.patch.object(sweep, "sandboxed", sandboxed):
                r, _ = sweep.power_cut_case(["t", "open", "8", "power-cut", "-"])
        return r, seen

    def test_a_moment_whose_states_are_all_checked(self):
        one, two = ("a",), ("a", "b")
        for label, acts, states in [("the same act at each run", [two], {(), ("a",), ("a", "b"), ("b",)}),
                                    ("a re-run that cut before the second file", [two, one], None),
                                    ("a first run that cut before it", [one, two], None)]:
            with self.subTest(label):
                r, seen = self.case(acts)
                self.assertTrue(r["held"], r["why"])
                if states:
                    self.assertEqual(set(seen), states)
                # every state of one of the moments was checked
                self.assertTrue({(), ("a",)} <= set(seen) or {(), ("a",), ("a", "b"), ("b",)} <= set(seen), seen)
        with self.subTest("a state that fails in the moment every run builds"):
            r, seen = self.case([two], bad="b")
            self.assertFalse(r["held"], "held with state %s checked: %s" % (("b",), seen))
            self.assertIn("b found", r["why"])
        with self.subTest("a state that fails in each of the two moments"):
            r, seen = self.case([one, two], bad="a")
            self.assertFalse(r["held"], "held: %s" % seen)

    def test_a_time_stamp_in_a_made_name_is_the_same_state(self):
        # a set-aside output named by the time of its run: one state in every run, not a new one
        r, seen = self.case([("set-aside.%d" % (1797387811 + i),) for i in range(40)])
        self.assertTrue(r["held"], r["why"])
        # a copy task's source link, named at random at each run (no four digits in a row here,
        # which a time stamp's rule would take): one state too
        draw = random.Random(7)
        links = [".copy-source-%016x" % draw.getrandbits(64) for _ in range(400)]
        links = [(n,) for n in links if not re.search(r"[0-9]{4}", n)][:40]
        self.assertEqual(len(set(links)), 40)
        r, seen = self.case(links)
        self.assertTrue(r["held"], r["why"])
        # an archive's short number names another file: archive.1's state is not taken as checked
        # when a run checked archive.2's
        r, seen = self.case([("archive.1",), ("archive.2",)], bad="archive.1")
        self.assertFalse(r["held"], "held with archive.1's state unchecked: %s" % seen)
        self.assertIn("archive.1 found", r["why"])

    def test_runs_that_keep_building_other_moments(self):
        # each run cuts at a moment no other run reaches, with more states than it can check
        r, seen = self.case([("f%d" % i, "g%d" % i) for i in range(60)])
        self.assertFalse(r["held"], "held after %d checks of moments that never ended" % len(seen))
        self.assertIn("left unchecked", r["why"])
        # no state failed: the case has no verdict (run again), not a short one
        self.assertTrue(ledger.is_error(dict(r, held=False)), r["why"])
        r, seen = self.case([("x",)] * 3 + [("x", "f%d" % i) for i in range(60)], bad="x")
        self.assertFalse(r["held"])
        self.assertFalse(ledger.is_error(r), "a failing state taken for no verdict: %s" % r["why"])


class PowerCutStatesOfOneShape(unittest.TestCase):
    """States matched as one are checked once: they must be the same to the check. A state that
    differs from one already checked in what a check reads (the bytes a flush kept, what stood
    right before the cut, which file holds which name) is still checked."""
    def case_with(self, acts, fails):
        """The case's verdict when its runs make the acts in turn (PowerCutRunsDiffer's) and each
        state is checked by `fails(names, ctx)` (a why, or None); and each state checked."""
        seen = []

        def check(ctx, rc, out):
            names = {n: sweep.power_cut.read_bytes(os.path.join(self.top, n)) for n in sorted(os.listdir(self.top))}
            seen.append(names)
            why = fails(names, ctx)
            return (False, why) if why else (True, "")

        with tempfile.TemporaryDirectory() as tmp:
            self.top = os.path.join(tmp, "watched")
            runs = itertools.cycle(acts)

            def sandboxed(c, timeout, extra=None):
                return PowerCutRunsDiffer.run_act(self, tmp, next(runs), extra or {}, check)
            with mock.patch.object(sweep, "sandboxed", sandboxed):
                r, _ = sweep.power_cut_case(["t", "open", "8", "power-cut", "-"])
        return r, seen

    def test_a_state_that_differs_in_what_the_check_reads(self):
        # (Not matched: bytes that differ between runs at the same flush, a session token or a time
        # stamp; a state that differs from a checked one only there is taken as checked.)
        rows = [
            # the cut lands after b was made: the same folder, but b stood right before the cut
            ("what stood right before the cut", [("a",), ("a", "b")],
             lambda names, ctx: "b shown before the cut, then lost"
             if any(p.endswith("/b") for p in ctx.notes["power cut"]["shown"]) and "b" not in names else None),
        ]
        for label, acts, fails in rows:
            with self.subTest(label):
                r, seen = self.case_with(acts, fails)
                self.assertFalse(r["held"], "held with a state of that shape unchecked; checked %s" % seen)

    def test_the_same_act_at_each_run_with_many_states(self):
        # every run builds the same states (all lost, all kept, each one alone lost): each is
        # checked in a run of its own, however many there are
        act = tuple("f%02d" % i for i in range(30))
        r, seen = self.case_with([act], lambda names, ctx: None)
        self.assertTrue(r["held"], "%s (%d states checked)" % (r["why"], len(seen)))

    def test_two_states_of_one_run_with_their_files_swapped(self):
        import power_cut
        with tempfile.TemporaryDirectory() as tmp:
            top = os.path.join(tmp, "w")
            os.mkdir(top)
            a, b = os.path.join(top, "a"), os.path.join(top, "b")
            for path in (a, b):
                with open(path, "wb") as f:
                    f.write(path.encode())
            ia, ib = (power_cut._inode(os.lstat(p)) for p in (a, b))
            rows = [("base-dir", top, power_cut._inode(os.lstat(top)), "700"),
                    ("create", a, ia), ("write", a, ia), ("sync", a, ia, "c1"),
                    ("create", b, ib), ("write", b, ib), ("sync", b, ib, "c2"), ("dirsync", top),
                    ("entry", a, ia, "file"), ("entry", b, ib, "file"), ("dirsync-end", top),
                    ("exchange", a, b, ib, ia), ("return", "0")]  # the two files' names swapped, unflushed
            text = "".join("\t".join(r) + "\n" for r in rows)
            base = power_cut.read_record(text)[0]
            written = power_cut.written_bytes(text, tmp)
            cut = {"answered": ["0"], "shown": {}}
            built = power_cut.states(text)
            self.assertEqual(len(built), 2, built)  # the swap lost, and kept
            keys = [sweep.power_cut_state_key(names, written, base, cut, 0, power_cut.read_record(text)[1]) for _, names in built]
            self.assertEqual(len(set(keys)), 2, "states %s share one digest: one is never checked" % [l for l, _ in built])


class PowerCutRareStates(unittest.TestCase):
    """A state that only a rare timing builds is checked in the run that builds it, before the
    states most runs build (they come again). Each run here reports the states its act built and
    checks the one the real choice (state_to_check) picks from what the case passed it."""
    def case(self, runs, bad=None):
        checked = []

        def sandboxed(c, timeout, extra=None):
            keys = next(runs)
            pick = sweep.state_to_check(keys, set(k for k in extra[sweep.POWER_CUT_CHECKED].split(",") if k),
                                        sweep.seen_counts(extra[sweep.POWER_CUT_SEEN]))
            checked.append(pick)
            if pick is not None and pick == bad:
                return {"road": "t", "held": False, "why": "%s found" % bad}, ""
            return {"road": "t", "held": True, "why": "", "state_keys": keys, "checked_state": pick}, ""
        with mock.patch.object(sweep, "sandboxed", sandboxed):
            r, _ = sweep.power_cut_case(["t", "open", "8", "power-cut", "-"])
        return r, checked

    def test_the_rare_state_is_checked_in_its_run(self):
        common = ["s%d" % i for i in range(4)]
        rows = [  # (label, the states of each run in turn)
            ("one run builds a state the others never do", [common] + [common[:2] + ["rare"] + common[2:]] + [common] * 40),
            ("two rare runs, each with a state of its own", [common, common + ["r1"], common, common + ["r2"]] + [common] * 40),
        ]
        for label, runs in rows:
            with self.subTest(label):
                r, checked = self.case(iter(runs))
                self.assertTrue(r["held"], "%s; checked in turn: %s" % (r["why"], checked))
                rare = set(k for run in runs for k in run) - set(common)
                r, checked = self.case(iter(runs), bad=sorted(rare)[0])
                self.assertFalse(r["held"], "the rare state went unchecked: %s" % checked)

    def test_the_moment_most_runs_cut_at_is_checked_whole(self):
        # a small moment of a racing thread, as often as the common one for a while, never stands
        # for it: the common moment's failing state is still checked
        common, rare = ["s0", "s1", "s2", "s3"], ["t0", "t1"]
        for label, runs in [("a rare moment that comes twice early", [common, rare, common, rare] + [common] * 40),
                            ("two moments in turn", [common, rare] * 30)]:
            with self.subTest(label):
                r, checked = self.case(iter(runs), bad="s3")
                self.assertFalse(r["held"], "held, s3 (fails) never checked: %s" % checked)
                self.assertIn("s3 found", r["why"])
        r, checked = self.case(iter([common, rare, common, rare] + [common] * 40))
        self.assertTrue(r["held"], r["why"])
        self.assertTrue(set(common) <= set(checked), checked)

    def test_a_moment_met_first_is_not_taken_for_the_usual_one(self):
        # the common moment's failing state is checked whatever rare moment leads at the start
        common, rare = ["s0", "s1", "s2", "s3"], ["t0", "t1"]
        for label, runs in [("a one-state moment at the first run", [["t0"]] + [common] * 40),
                            ("a rare moment twice in a row first", [rare, rare] + [common] * 40),
                            ("a rare moment that leads for one run", [common, rare, rare] + [common] * 40),
                            ("a rare moment three times after the first run", [common, rare, rare, rare] + [common] * 40),
                            ("a big common moment behind a rare one for a while",
                             [common, common, common, rare, rare, rare, rare, rare] + [common] * 40)]:
            with self.subTest(label):
                r, checked = self.case(iter(runs), bad="s3")
                self.assertFalse(r["held"], "held after %d run(s), s3 (fails) never checked: %s" % (len(checked), checked))

    def test_a_usual_moment_stays_usual(self):
        # a moment a fifth of the runs cut at stays to be checked whole when its share dips after
        a, b = ["a%d" % i for i in range(4)], ["b%d" % i for i in range(4)]
        for label, runs, bad in [
                ("a moment under a fifth for one run", [b, a, b, b, a, b, b, b, b, b, b] + [a] * 20, "a3"),
                ("a moment under a fifth from the tenth run on", [b, a, b, b, a, b, b, b, b, b] + [b] * 6 + [a] * 20, "a3")]:
            with self.subTest(label):
                r, checked = self.case(iter(runs), bad=bad)
                self.assertFalse(r["held"], "held after %d runs, %s (fails) never checked: %s" % (len(checked), bad, checked))

    def test_a_big_moment_after_a_small_first_one(self):
        # the run limit follows the biggest moment met, not the first run's
        big = ["s%d" % i for i in range(40)]
        r, checked = self.case(iter([["t0"]] + [big] * 100))
        self.assertTrue(r["held"], r["why"])
        self.assertTrue(set(big) <= set(checked))

    def test_an_act_the_same_at_each_run(self):
        # one run per state, and POWER_CUT_LEAST_RUNS at least; a failing last state is found
        for k in (1, 2, 3, 20, 41, 200):
            with self.subTest(states=k):
                states = ["s%d" % i for i in range(k)]
                r, checked = self.case(iter([states] * (k + 50)))
                self.assertTrue(r["held"], r["why"])
                self.assertEqual((r["runs"], r["unchecked"]), (max(k, sweep.POWER_CUT_LEAST_RUNS), 0))
                self.assertEqual(sorted(c for c in checked if c), sorted(states))
                r, checked = self.case(iter([states] * (k + 50)), bad=states[-1])
                self.assertFalse(r["held"])

    def test_moments_that_never_settle_stop_at_the_cap(self):
        for n in (2, 5):
            with self.subTest(moments=n):
                moments = [["m%d_%d" % (j, i) for i in range(6)] for j in range(n)]
                r, checked = self.case(itertools.cycle(moments), bad="m0_5")
                self.assertFalse(r["held"])
                self.assertLessEqual(len(checked), 6 + sweep.POWER_CUT_RUNS)
        fresh = (["u%d_%d" % (j, i) for i in range(3)] for j in itertools.count())
        r, checked = self.case(fresh)
        self.assertFalse(r["held"], "held on moments each met once")
        self.assertLessEqual(len(checked), 3 + sweep.POWER_CUT_RUNS)

    def test_a_run_that_reports_a_state_it_did_not_build(self):
        runs = iter([["a"], ["b"], ["a"], ["b"]])

        def sandboxed(c, timeout, extra=None):
            keys = next(runs)
            return {"road": "t", "held": True, "why": "", "state_keys": keys, "checked_state": "b"}, ""
        with mock.patch.object(sweep, "sandboxed", sandboxed):
            r, _ = sweep.power_cut_case(["t", "open", "8", "power-cut", "-"])
        self.assertFalse(r["held"], "held on a state no run that built it checked")
        self.assertIn("did not build", r["why"])

    def test_seen_counts_from_the_environment(self):
        for text, want in [("", {}), ("a:2,b:0", {"a": 2, "b": 0}), ("a:x,:3,b", {}), ("a:1,,c:10", {"a": 1, "c": 10}),
                           ("a:\u00b2,b:1", {"b": 1})]:
            self.assertEqual(sweep.seen_counts(text), want, text)


class PowerCutPinnedCall(unittest.TestCase):
    """A power cut after call N of a kind cuts after that call as its path names it (the Kth call
    of the kind on exactly that path), so another thread's calls on other paths do not move it."""
    CALLS = ["open 1 /v/events/seq.dat",        # the monitor thread
             "open 2 /v/events/seq.lock",       # the writer
             "read 1 /v/events/seq.dat",
             "open 3 /v/events/seq.dat",
             "open 4 /v/events/seq.lock",
             "open 5 /v/events/a name with spaces",
             "open 6 /v/events/seq.lock.old",   # holds seq.lock, and is another file
             "open 7 /v/events/seq.lock",
             "open 8 ",                         # a call on a descriptor whose path is unknown
             "reply 1 file_copy_task"]

    def test_the_call_named_by_its_path(self):
        rows = [(["r", "open", "4", "power-cut", "-"], ["r", "open@=/v/events/seq.lock", "2", "power-cut", "-"]),
                (["r", "open", "7", "power-cut", "-"], ["r", "open@=/v/events/seq.lock", "3", "power-cut", "-"]),
                (["r", "open", "3", "power-cut", "-"], ["r", "open@=/v/events/seq.dat", "2", "power-cut", "-"]),
                (["r", "open", "5", "power-cut", "-"], ["r", "open@=/v/events/a name with spaces", "1", "power-cut", "-"]),
                (["r", "read", "1", "power-cut", "-"], ["r", "read@=/v/events/seq.dat", "1", "power-cut", "-"]),
                (["r", "open", "8", "power-cut", "-"], None),       # no path: counted as before
                (["r", "open", "9", "power-cut", "-"], None),       # past the clean pass's calls
                (["r", "open@seq.lock", "2", "power-cut", "-"], None),  # a listed line names its own
                (["r", "write", "1", "power-cut", "-"], None)]
        for case, want in rows:
            with self.subTest(case=" ".join(case)):
                self.assertEqual(sweep.pinned_call(case, self.CALLS), want)

    def test_each_run_cuts_at_the_pinned_call_and_the_case_keeps_its_number(self):
        asked = []

        def sandboxed(c, timeout, extra=None):
            asked.append(c)
            return {"road": c[0], "kind": c[1], "n": int(c[2]), "act": c[3], "held": True, "why": "",
                    "hit": "open 2 /v/events/seq.lock", "state_keys": ["s"], "checked_state": "s"}, ""
        c = ["r", "open", "4", "power-cut", "-"]
        with mock.patch.object(sweep, "sandboxed", sandboxed):
            r, _ = sweep.power_cut_case(c, sweep.pinned_call(c, self.CALLS))
        self.assertTrue(r["held"], r["why"])
        self.assertEqual(set(map(tuple, asked)), {("r", "open@=/v/events/seq.lock", "2", "power-cut", "-")})
        self.assertEqual((r["kind"], r["n"], r["pinned"]), ("open", 4, "open@=/v/events/seq.lock 2"))
        self.assertEqual(sweep.case_line(dict(r, errno="")), "r open 4 power-cut")

    def test_a_pinned_call_that_never_comes(self):
        # a name that holds a process id or a time differs in each run: the pinned call is not
        # made, the run ends with the act and no hit; it never counts as a run of the cut
        c = ["r", "open", "4", "power-cut", "-"]
        for label, held in [("its states hold", True), ("a state of the act's end fails", False)]:
            with self.subTest(label):
                asked = []

                def sandboxed(case, timeout, extra=None):
                    asked.append(case)
                    pinned = "@=" in case[1]
                    keys = ["end"] if pinned else ["cut"]
                    ok = held or not pinned
                    return {"road": case[0], "kind": case[1], "n": int(case[2]), "act": case[3], "held": ok,
                            "why": "" if ok else "end state fails", "hit": "" if pinned else "open 4 /v/events/seq.lock",
                            "state_keys": keys, "checked_state": keys[0]}, ""
                with mock.patch.object(sweep, "sandboxed", sandboxed):
                    r, _ = sweep.power_cut_case(c, sweep.pinned_call(c, self.CALLS))
                if held:
                    self.assertTrue(r["held"], r["why"])
                    self.assertEqual(r["unpinned"], 1)
                    self.assertEqual(asked[0][1], "open@=/v/events/seq.lock")
                    self.assertEqual([a for a in asked[1:] if a != c], [], "pinned again after the miss")
                    self.assertEqual(r["hit"], "open 4 /v/events/seq.lock")
                else:
                    self.assertFalse(r["held"], "a failing state taken back on a miss")

    def runs_of(self, c, pinned, plan, bad=None):
        """The case's result when its runs in turn reach the cut ("cut": its states) or not ("end":
        the act's end), each checking the state the real choice picks; and the runs asked."""
        asked, plan, self.picks = [], iter(plan), []

        def sandboxed(case, timeout, extra=None):
            asked.append(case)
            how = next(plan)
            keys = ["end"] if how == "end" else ["c0", "c1", "c2"]
            pick = sweep.state_to_check(keys, set(k for k in extra[sweep.POWER_CUT_CHECKED].split(",") if k),
                                        sweep.seen_counts(extra[sweep.POWER_CUT_SEEN]))
            self.picks.append(pick)
            if pick is not None and pick == bad:
                return {"road": case[0], "kind": case[1], "n": int(case[2]), "act": case[3], "held": False,
                        "why": "%s found" % bad, "hit": ""}, ""
            return {"road": case[0], "kind": case[1], "n": int(case[2]), "act": case[3], "held": True, "why": "",
                    "hit": "" if how == "end" else "open 4 /v", "state_keys": keys, "checked_state": pick}, ""
        with mock.patch.object(sweep, "sandboxed", sandboxed):
            r, _ = sweep.power_cut_case(c, pinned)
        return r, asked

    def test_runs_that_miss_the_cut_do_not_stand_for_it(self):
        c = ["r", "open", "4", "power-cut", "-"]
        # mostly the act ends first; the runs that cut make a moment whose failing state is checked
        plan = ["end", "cut"] + ["end"] * 8 + ["cut"] * 3 + ["end"] * 100
        r, _ = self.runs_of(c, None, plan, bad="c2")
        self.assertFalse(r["held"], "held on the act's end with the cut's state c2 unchecked")
        r, _ = self.runs_of(c, None, plan)
        self.assertTrue(r["held"], r["why"])
        self.assertEqual((r["hit"], r["missed"]), ("open 4 /v", 9))
        # no run ever cuts (a cut past the act's last call): the act's end is the case's moment
        r, _ = self.runs_of(c, None, ["end"] * 10)
        self.assertTrue(r["held"], r["why"])
        self.assertEqual((r["hit"], r["runs"]), ("", sweep.POWER_CUT_LEAST_RUNS))

    def test_a_miss_after_pinned_runs_that_cut(self):
        c = ["r", "open", "4", "power-cut", "-"]
        pinned = sweep.pinned_call(c, self.CALLS)
        r, asked = self.runs_of(c, pinned, ["cut", "cut", "end"] + ["cut"] * 5)
        self.assertTrue(r["held"], r["why"])
        self.assertEqual(r["unpinned"], 3)
        self.assertEqual([a[1] for a in asked], ["open@=/v/events/seq.lock"] * 3 + ["open"] * 3)
        self.assertEqual(r["runs"], 6, "the runs before the miss count against the case's limit")
        # its unpinned runs check the cut's states again: none is taken from the pinned runs
        self.assertEqual(self.picks, ["c0", "c1", "end", "c0", "c1", "c2"])


class LedgerOfLines:
    """A ledger of made-up lines (objects, or text as it stands) for road "r" with two cases, and
    its table."""
    A = ["r", "write", "1", "errno", "ENOSPC"]
    B = ["r", "rename", "1", "kill-after", "-"]

    def table(self, lines, known=()):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "ledger.jsonl")
            with open(path, "w") as f:
                for line in lines:
                    f.write((line if isinstance(line, str) else json.dumps(dict({"head": "h", "at": 1.0}, **line))) + "\n")
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                whole = ledger.print_table(ledger.Ledger(path, "mine", "h"), ["r"], list(known), sweep.case_line)
            return whole, out.getvalue()

    def listed(self, digest="mine"):
        return {"list": "r", "cases": [self.A, self.B], "digest": digest}

    def case(self, c, held=True, why="", digest="mine"):
        return {"case": c, "held": held, "why": why, "seconds": 2.0, "digest": digest}


class LedgerTable(LedgerOfLines, unittest.TestCase):
    """The ledger's table of a tree: only this tree's lines count, and it passes only whole."""

    def test_what_a_table_passes_on(self):
        cases = [
            ("every case recorded and held", [self.listed(), self.case(self.A), self.case(self.B)], (), True, ""),
            ("a case of the list missing", [self.listed(), self.case(self.A)], (), False, "MISSING r: 1 of 2 cases"),
            ("the missing case recorded by another tree", [self.listed(), self.case(self.A), self.case(self.B, digest="old")],
             (), False, "1 lines of another tree"),
            ("the list recorded by another tree only", [self.listed("old"), self.case(self.A), self.case(self.B)],
             (), False, "MISSING r: no case list yet"),
            ("a case short", [self.listed(), self.case(self.A, held=False, why="lost"), self.case(self.B)],
             (), False, "SHORT r write 1 errno ENOSPC: lost"),
            ("a case short and listed as known", [self.listed(), self.case(self.A, held=False, why="lost"), self.case(self.B)],
             ("r write 1 errno ENOSPC",), True, "SHORT r write 1 errno ENOSPC: lost (listed)"),
            ("a publish row short", [self.listed(), self.case(self.A), self.case(self.B),
                                     self.case(["publish", "folder", "", "/x/y", "-"], held=False, why="no flush")],
             (), False, "publish folder /x/y: no flush"),
        ]
        for name, lines, known, whole, shown in cases:
            with self.subTest(name):
                got, out = self.table(lines, known)
                self.assertEqual(got, whole, out)
                self.assertIn(shown, out)
        # the table counts this tree's cases only
        out = self.table([self.listed(), self.case(self.A), self.case(self.B, held=False, digest="old")])[1]
        self.assertIn("total: 1 cases, 1 held, 0 fell short", out)
        self.assertIn("rename   kill-after", self.table([self.listed(), self.case(self.B)])[1])

    def test_a_resumed_run_skips_what_it_holds(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "ledger.jsonl")
            with open(path, "w") as f:
                f.write(json.dumps(dict(self.case(self.A, digest="old"), at=1.0)) + "\n")
                f.write('{"case": ["r", "wri')  # a line cut by a kill
            book = ledger.Ledger(path, "mine", "h")
            self.assertEqual(list(book.road_list("r", [self.A, self.B])), [self.A, self.B])
            self.assertEqual(book.road_list("r", [self.A]), [self.A, self.B])  # the first list stays
            book.record(self.A, False, "case error: the simulator did not start", 3.0)
            book.record(self.B, False, "the key store lost", 3.0)
            again = ledger.Ledger(path, "mine", "h")
            self.assertEqual((again.other, again.unreadable), (1, 1))
            self.assertEqual(again.lists, {"r": [self.A, self.B]})  # written on a line of its own after the cut one
            self.assertTrue(again.done(self.A) and again.done(self.B))
            self.assertFalse(again.done(self.A, retry_errors=True))  # the machine's failure runs again
            self.assertTrue(again.done(self.B, retry_errors=True))  # a road's failure stands
            self.assertFalse(ledger.Ledger(path, "new", "h").done(self.B))


class LedgerRefusal(unittest.TestCase):
    """A ledger records only a committed tree with its build up to date."""

    def tree(self, d):
        """A committed tree with src/a.c and its build (build/, ignored) up to date: (root, build)."""
        root, build = os.path.join(d, "tree"), os.path.join(d, "tree", "build")
        os.makedirs(os.path.join(root, "src"))
        os.makedirs(build)
        with open(os.path.join(root, "src", "a.c"), "w") as f:
            f.write("int a;\n")
        with open(os.path.join(root, ".gitignore"), "w") as f:
            f.write("build/\n")
        self.git(root, "init", "-q")
        self.git(root, "add", ".")
        self.git(root, "commit", "-qm", "first")
        with open(os.path.join(build, "CMakeCache.txt"), "w") as f:
            f.write("CMAKE_HOME_DIRECTORY:INTERNAL=%s\n" % root)
        with open(os.path.join(build, "build.ninja"), "w") as f:
            f.write("rule cp\n  command = cp $in $out\nbuild a.o: cp %s/src/a.c\nbuild %s: phony a.o\n"
                    % (root, ledger.SWEEP_TARGET))
        subprocess.run(["ninja", "-C", build, ledger.SWEEP_TARGET], capture_output=True, check=True)
        return root, build

    def git(self, root, *args):
        subprocess.run(["git", "-C", root, "-c", "user.name=t", "-c", "user.email=t@t"] + list(args), check=True)

    def test_what_refuses_to_record(self):
        def append(path, text):
            with open(path, "a") as f:
                f.write(text)
        later = time.time() + 60
        cases = [
            ("a change not committed", lambda root, build: append(os.path.join(root, "src", "a.c"), "int b;\n"),
             "uncommitted changes"),
            ("a new file not added", lambda root, build: append(os.path.join(root, "src", "b.c"), ""),
             "uncommitted changes"),
            ("a build older than the sources", lambda root, build: os.utime(os.path.join(root, "src", "a.c"), (later, later)),
             "older than"),
            ("a build of another tree", lambda root, build: append(os.path.join(build, "CMakeCache.txt"),
                                                                    "CMAKE_HOME_DIRECTORY:INTERNAL=/elsewhere\n"),
             "not a build of"),
        ]
        for name, change, why in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                root, build = self.tree(d)
                self.assertIsNone(ledger.refusal(root, build))
                change(root, build)
                self.assertIn(why, ledger.refusal(root, build) or "")

    def test_the_digest_names_the_committed_tree(self):
        with tempfile.TemporaryDirectory() as d:
            root, build = self.tree(d)
            digest = ledger.tree_digest(root)
            with open(os.path.join(root, "notes.txt"), "w") as f:
                f.write("outside the paths that decide a case\n")
            self.git(root, "add", ".")
            self.git(root, "commit", "-qm", "notes")
            self.assertEqual(ledger.tree_digest(root), digest)
            with open(os.path.join(root, "src", "a.c"), "a") as f:
                f.write("int c;\n")
            self.git(root, "commit", "-qam", "second")
            self.assertNotEqual(ledger.tree_digest(root), digest)


def ninja_path(path):
    """`path` as a ninja manifest writes it."""
    return path.replace("$", "$$").replace(" ", "$ ").replace(":", "$:")


class LedgerDigestCoversWhatTheSweepBuilds(unittest.TestCase):
    """A tree whose sweep build reads a file the digest leaves out may not record: a change to that
    file would change the cases' results under an equal digest."""

    def tree(self, d, files):
        """A committed tree holding `files` ({path: text}) whose sweep target compiles each *.c of
        them, each object recording its includes (the file's lines "include PATH") as ninja's
        deps: (root, build)."""
        root, build = os.path.join(d, "tree"), os.path.join(d, "tree", "build")
        files = dict({".gitignore": "build/\n"}, **files)
        os.makedirs(d, exist_ok=True)
        for rel, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w") as f:
                f.write(text)
        os.makedirs(build)
        sources = sorted(rel for rel in files if rel.endswith(".c"))
        LedgerRefusal.git(self, root, "init", "-q")
        LedgerRefusal.git(self, root, "add", ".")
        LedgerRefusal.git(self, root, "commit", "-qm", "first")
        with open(os.path.join(build, "CMakeCache.txt"), "w") as f:
            f.write("CMAKE_HOME_DIRECTORY:INTERNAL=%s\n" % root)
        with open(os.path.join(build, "build.ninja"), "w") as f:
            f.write("rule cc\n  command = cp $in $out && (printf '%s: ' $out; sed -n 's|^include ||p' $in) > $out.d\n"
                    "  depfile = $out.d\n  deps = gcc\nrule link\n  command = cat $in > $out\n"
                    + "".join("build o%d.o: cc %s\n" % (n, ninja_path(os.path.join(root, rel)))
                              for n, rel in enumerate(sources))
                    + "build app: link %s\n" % " ".join("o%d.o" % n for n in range(len(sources)))
                    + "build %s: phony app\n" % ledger.SWEEP_TARGET)
        subprocess.run(["ninja", "-C", build, ledger.SWEEP_TARGET], capture_output=True, check=True)
        return root, build

    def test_a_source_or_header_outside_the_digested_paths(self):
        cases = [  # (name, files, the files named as outside)
            ("every file under the digested paths", {"src/a.c": "", "tests/faults/b.c": "", "tests/copy/x_test.cpp": ""},
             []),
            ("a source of a unit test's folder", {"src/a.c": "", "tests/unit/b.c": ""}, ["tests/unit/b.c"]),
        ]
        for name, files, outside in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                root, build = self.tree(d, files)
                self.assertEqual(ledger.undigested_sources(root, build, os.path.join(build, "build.ninja")),
                                 outside)
        with tempfile.TemporaryDirectory() as d:  # a header read through deps, not an input
            root, build = self.tree(d, {"src/a.c": "include %s/tests/common/Helper.h\n" % os.path.join(d, "tree"),
                                        "tests/unit/b.c": "", "tests/common/Helper.h": ""})
            refused = ledger.refusal(root, build) or ""
            self.assertIn("outside the digested paths", refused)
            self.assertIn("tests/common/Helper.h", refused)

    def test_objects_without_valid_deps_say_nothing(self):
        with tempfile.TemporaryDirectory() as d:
            root, build = self.tree(d, {"src/a.c": "include %s/tests/common/Helper.h\n" % os.path.join(d, "tree"),
                                        "tests/common/Helper.h": ""})
            os.remove(os.path.join(build, ".ninja_deps"))  # as if never built
            self.assertIsNone(ledger.undigested_sources(root, build, os.path.join(build, "build.ninja")))

    def test_a_path_ninja_quotes(self):
        with tempfile.TemporaryDirectory() as d:
            root, build = self.tree(os.path.join(d, "a folder"), {"src/a.c": "", "tests/unit/data(1).c": ""})
            self.assertEqual(ledger.undigested_sources(root, build, os.path.join(build, "build.ninja")),
                             ["tests/unit/data(1).c"])

    def test_the_commands_that_build_the_sweep_are_digested(self):
        with tempfile.TemporaryDirectory() as d:
            files = {"src/a.c": "", "tests/faults/b.c": ""}
            root, build = self.tree(os.path.join(d, "one"), files)
            digest = ledger.tree_digest(root, build)
            self.assertEqual(ledger.tree_digest(*self.tree(os.path.join(d, "two"), files)), digest,
                             "the same tree and build in another folder")
            # a flag set by a CMakeLists.txt the digest does not cover (a unit test's folder)
            manifest = os.path.join(build, "build.ninja")
            with open(manifest) as f:
                text = f.read()
            with open(manifest, "w") as f:
                f.write(text.replace("command = cp $in", "command = cp -p $in"))
            self.assertNotEqual(ledger.tree_digest(root, build), digest)

    def test_a_unit_test_elsewhere_in_tests_changes_no_digest(self):
        with tempfile.TemporaryDirectory() as d:
            root, _ = self.tree(d, {"src/a.c": "", "tests/unit/b.c": "", "tests/copy/flow_test.cpp": "int a;\n"})
            digest = ledger.tree_digest(root)
            with open(os.path.join(root, "tests/copy/flow_test.cpp"), "a") as f:
                f.write("int b;\n")
            LedgerRefusal.git(self, root, "commit", "-qam", "a unit test mended")
            self.assertEqual(ledger.tree_digest(root), digest)

    @unittest.skipUnless(os.environ.get("VELMORA_BUILD_UNDER_TEST"), "no build of this tree named")
    def test_this_trees_sweep_build(self):
        build = os.environ["VELMORA_BUILD_UNDER_TEST"]
        with ledger.manifest_copy(build) as manifest:
            outside = ledger.undigested_sources(sweep.ROOT, build, manifest)
            if outside is None and ledger.work_to_do(build, manifest) is not None:
                # a build of the tests only (the sanitizers'): the sweep's objects have no deps yet
                self.skipTest("the sweep's programs are not all built in %s" % build)
        self.assertEqual(outside, [], "the sweep's build reads files the digest leaves out")


class LedgerWholeSweep(LedgerOfLines, unittest.TestCase):
    """The ledger's table passes only what one whole run of the sweep on this tree would pass."""

    def test_a_verdict_once_short_is_not_undone(self):
        cases = [  # (name, lines, known): none may pass
            ("a case short, then held by a later line of the same tree",
             [self.listed(), self.case(self.A, False, "the key store lost"), self.case(self.A), self.case(self.B)], ()),
            ("a case that hung, then held when run again with --retry-errors",
             [self.listed(), self.case(self.A, False, "no verdict within 90 s (the case hangs)"), self.case(self.A),
              self.case(self.B)], ()),
            ("a case listed as known short that ended in a case error (no verdict at all)",
             [self.listed(), self.case(self.A, False, "case error: the simulator did not start"), self.case(self.B)],
             ("r write 1 errno ENOSPC",)),
        ]
        for name, lines, known in cases:
            with self.subTest(name):
                whole, out = self.table(lines, known)
                self.assertFalse(whole, out)

    def test_a_listed_case_that_now_holds(self):
        whole, out = self.table([self.listed(), self.case(self.A), self.case(self.B)], ("r write 1 errno ENOSPC",))
        self.assertFalse(whole, out)
        self.assertIn("HOLDS r write 1 errno ENOSPC: listed as short but now holds", out)

    def test_hostile_lines_are_unreadable_not_fatal_nor_held(self):
        cases = [  # (name, a line of this tree's digest): the table still prints, and never passes on it
            ("a line that is no object", "[1, 2]"),
            ("a case that is no list", json.dumps({"digest": "mine", "case": 5, "held": True, "at": 1.0})),
            ("a held that is no boolean", json.dumps({"digest": "mine", "case": ["r", "rename", "1", "kill-after", "-"],
                                                     "held": "false", "at": 1.0})),
        ]
        for name, line in cases:
            with self.subTest(name):
                whole, out = self.table([self.listed(), self.case(self.A), line])
                self.assertFalse(whole, out)


class LedgerSweepRuns(unittest.TestCase):
    """The sweep's own main() with a ledger, its sandboxed cases made up (no sandbox, no appliance)."""
    ROAD = "keys-export"

    def clean_pass(self, unseen=()):
        k = sweep.KEYDIR
        return {"held": True, "rc": 0, "kernel_seen": True, "trace": [], "sites": [], "present": [], "before": [],
                "calls": ["read 1 %s/master.ksf" % k, "rename 1 %s/export.ksf" % k],
                "counts": {"read": 1, "rename": 1}, "unseen": [list(u) for u in unseen]}

    def main(self, d, *args, unseen=()):
        empty = os.path.join(d, "empty.txt")
        open(empty, "w").close()
        def sandboxed(c, timeout, extra=None):
            if c[1] == "count":
                return self.clean_pass(unseen), ""
            return {"road": c[0], "kind": c[1], "n": int(c[2]), "act": c[3], "errno": "" if c[4] == "-" else c[4],
                    "held": True, "why": "", "hit": "x"}, ""
        saved = (sweep.sandboxed, sweep.power_cut_case, sweep.ledger_mod.refusal, sys.argv, sweep.KNOWN_SHORT,
                 sweep.REGRESSIONS)
        sweep.sandboxed = sandboxed
        sweep.power_cut_case = lambda c, pinned=None: sandboxed(c, 0)
        sweep.ledger_mod.refusal = lambda *a, **k: None
        sweep.KNOWN_SHORT = sweep.REGRESSIONS = empty  # the tree's own lists, made empty
        sys.argv = ["sweep.py", "--jobs", "1", "--road", self.ROAD, "--known-unseen", empty] + list(args)
        try:
            with contextlib.redirect_stdout(io.StringIO()) as out, contextlib.redirect_stderr(io.StringIO()):
                return sweep.main(), out.getvalue()
        finally:
            (sweep.sandboxed, sweep.power_cut_case, sweep.ledger_mod.refusal, sys.argv, sweep.KNOWN_SHORT,
             sweep.REGRESSIONS) = saved

    def test_the_ledger_takes_only_the_trees_lists(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "ledger.jsonl")
            other = os.path.join(d, "other.txt")
            with open(other, "w") as f:
                f.write("keys-export read 1 errno EIO\n")
            for mode in ("--record", "--table"):
                for option in ("--known", "--regressions"):
                    with self.subTest(mode + " " + option):
                        self.assertEqual(self.main(d, mode, path, option, other)[0], 2)
                        self.assertFalse(os.path.exists(path), "recorded with another list")

    def test_the_table_keeps_what_the_run_found_broken(self):
        # a call on a watched path the injector did not count: the run itself fails; the table must too
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "ledger.jsonl")
            rc, out = self.main(d, "--record", path, unseen=[("write", sweep.KEYDIR + "/master.ksf", 1, "write(2)")])
            self.assertEqual(rc, 1, out)
            self.assertIn("BROKEN unseen by the injector", out)
            rc, out = self.main(d, "--table", path)
            self.assertNotEqual(rc, 0, out)


    def test_each_sitting_records_what_it_found_broken(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "ledger.jsonl")
            self.assertEqual(self.main(d, "--record", path)[0], 0)
            self.main(d, "--record", path, unseen=[("write", sweep.KEYDIR + "/master.ksf", 1, "write(2)")])
            book = ledger.Ledger(path, ledger.tree_digest(sweep.ROOT, sweep.env_build()))
            self.assertEqual(len(book.sittings), 2)
            self.assertEqual([b[:22] for b in book.broken()], ["unseen by the injector"])
            self.assertEqual(book.unseen(), [(self.ROAD, "write", sweep.KEYDIR + "/master.ksf")])
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                ledger.print_table(book, [self.ROAD], [], sweep.case_line)
            self.assertIn("calls the kernel saw that the injector did not: 1", out.getvalue())

    def test_a_ledger_of_another_build_is_not_this_ones(self):
        # the same tree built with other flags (another build type, a sanitizer): other results
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "ledger.jsonl")
            builds = {}
            for name, flags in (("build-debug", "CMAKE_BUILD_TYPE:STRING=Debug\n"),
                                ("build-san", "CMAKE_BUILD_TYPE:STRING=RelWithDebInfo\nVELMORA_SANITIZE:STRING=address\n")):
                builds[name] = os.path.join(d, name)
                os.makedirs(builds[name])
                with open(os.path.join(builds[name], "CMakeCache.txt"), "w") as f:
                    f.write("CMAKE_HOME_DIRECTORY:INTERNAL=%s\n%s" % (sweep.ROOT, flags))
            saved = os.environ.get("VELMORA_FAULTS_BUILD")
            try:
                os.environ["VELMORA_FAULTS_BUILD"] = builds["build-debug"]
                self.assertEqual(self.main(d, "--record", path)[0], 0)
                os.environ["VELMORA_FAULTS_BUILD"] = builds["build-san"]
                rc, out = self.main(d, "--table", path)
            finally:
                if saved is None:
                    os.environ.pop("VELMORA_FAULTS_BUILD", None)
                else:
                    os.environ["VELMORA_FAULTS_BUILD"] = saved
            self.assertNotEqual(rc, 0, out)


class LedgerDigestCoversTheSweep(unittest.TestCase):
    """What the sweep's cases run is in the tree digest and in the refusal of an uncommitted change."""
    RUN = ("tests/host/event_writer.cpp",  # the event roads' writer (tests/faults's sweep target builds it)
           "tests/CMakeLists.txt")          # the test programs' build settings

    def git(self, root, *args):
        subprocess.run(["git", "-C", root, "-c", "user.name=t", "-c", "user.email=t@t"] + list(args), check=True,
                       capture_output=True)

    def test_a_change_to_what_the_cases_run(self):
        for rel in self.RUN:
            with self.subTest(rel), tempfile.TemporaryDirectory() as d:
                root, build = LedgerRefusal.tree(self, d)  # committed, its build up to date
                os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
                with open(os.path.join(root, rel), "w") as f:
                    f.write("int a;\n")
                self.git(root, "add", ".")
                self.git(root, "commit", "-qm", "the file the cases run")
                self.assertIsNone(ledger.refusal(root, build))
                digest = ledger.tree_digest(root)
                with open(os.path.join(root, rel), "a") as f:
                    f.write("int b;\n")
                refused = ledger.refusal(root, build) or ""
                self.git(root, "commit", "-qam", "second")
                self.assertEqual(("uncommitted" in refused, ledger.tree_digest(root) != digest), (True, True),
                                 "(refused before its commit, another digest after it)")


class LedgerFolderInTheSandbox(unittest.TestCase):
    """scripts/faults gives the cases (root, in the sandbox) a writable host folder only when it holds
    nothing but ledgers: never the checkout, never a system folder."""

    def test_what_is_bound_writable(self):
        with tempfile.TemporaryDirectory() as d:
            tree, seen = scratch_checkout(d)
            cases = [  # (name, the ledger's path)
                ("the checkout itself", os.path.join(tree, "ledger.jsonl")),
                ("a system folder", "/etc/velmora-sweep-ledger.jsonl"),
            ]
            for name, path in cases:
                with self.subTest(name):
                    if os.path.exists(seen):
                        os.remove(seen)
                    subprocess.run([os.path.join(tree, "scripts", "faults"), "--jobs", "1", "--record", path],
                                   capture_output=True)
                    args = open(seen).read().split("\n") if os.path.exists(seen) else []
                    bound = [args[i + 1] for i, a in enumerate(args[:-1]) if a == "--writable"]
                    for folder in bound:
                        others = [n for n in os.listdir(folder) if not n.endswith(".jsonl")]
                        self.assertEqual(others, [], "%s bound writable for the cases" % folder)


class LedgerSittings(unittest.TestCase):
    """What the table says beyond the cases: the sittings' broken verdicts and the kernel's count,
    the held cases that never reached their fault, and a table of some roads only."""
    A, B = LedgerTable.A, LedgerTable.B

    def table(self, lines, partial=False):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "ledger.jsonl")
            with open(path, "w") as f:
                for line in lines:
                    f.write(json.dumps(dict({"head": "h", "at": 1.0, "digest": "mine"}, **line)) + "\n")
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                whole = ledger.print_table(ledger.Ledger(path, "mine", "h"), ["r"], [], sweep.case_line, partial)
            return whole, out.getvalue()

    def test_what_the_table_shows_beyond_the_cases(self):
        whole = [{"list": "r", "cases": [self.A, self.B]}, {"case": self.A, "held": True, "hit": "x"},
                 {"case": self.B, "held": True, "hit": "x"}]
        sitting = {"sitting": 1.0, "roads": ["r"], "broken": [], "unseen": []}
        cases = [  # (name, lines, partial, passes, shown)
            ("whole and held", whole + [sitting], False, True, "calls the kernel saw that the injector did not: 0"),
            ("a sitting found the sweep broken", whole + [dict(sitting, broken=["r clean pass marks no return"])],
             False, False, "BROKEN r clean pass marks no return"),
            ("a sitting's kernel saw a call the injector did not", whole + [dict(
                sitting, broken=["unseen by the injector: r write /k/m"], unseen=[["r", "write", "/k/m"]])],
             False, False, "calls the kernel saw that the injector did not: 1"),
            ("a held case that never reached its fault", whole[:2] + [{"case": self.B, "held": True}], False, True,
             "1 held without reaching their fault"),
            ("some roads only", whole, True, False, "partial"),
        ]
        for name, lines, partial, passes, shown in cases:
            with self.subTest(name):
                got, out = self.table(lines, partial)
                self.assertEqual(got, passes, out)
                self.assertIn(shown, out)

    def test_lines_no_parser_takes_whole(self):
        whole = [{"list": "r", "cases": [self.A, self.B]}, {"case": self.A, "held": True, "hit": "x"}]
        cases = [  # (name, the bytes of a line): unreadable, counted, never a crash
            ("bytes of no text", b'{"digest": "mine", "at": 1.0, "case": ["r", "rename", "1", "kill-after", "-"], '
                                 b'"held": true, "why": "\xff\xfe"}'),
            ("nested past the parser's depth", b"[" * 100000 + b"]" * 100000),
            ("a sitting whose uncounted call is no text", json.dumps(
                {"digest": "mine", "at": 1.0, "sitting": 1.0, "roads": [], "broken": [],
                 "unseen": [[1, "write", "/k"], ["r", "write", "/k"]]}).encode()),
        ]
        for name, raw in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "ledger.jsonl")
                with open(path, "wb") as f:
                    for line in whole:
                        f.write(json.dumps(dict({"head": "h", "at": 1.0, "digest": "mine"}, **line)).encode() + b"\n")
                    f.write(raw + b"\n")
                book = ledger.Ledger(path, "mine", "h")
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    self.assertFalse(ledger.print_table(book, ["r"], [], sweep.case_line))
                self.assertEqual(book.unreadable, 1, out.getvalue())

    def test_one_sitting_at_a_time(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "ledger.jsonl")
            first = ledger.Ledger(path, "mine", "h")
            self.assertIsNone(first.hold_sitting())
            self.assertIn("another sitting", ledger.Ledger(path, "mine", "h").hold_sitting() or "")
            first.lock_file.close()
            self.assertIsNone(ledger.Ledger(path, "mine", "h").hold_sitting())


class LedgerDigestOfTheBuild(unittest.TestCase):
    """The digest: the build's settings are in it, the notes are not (nor in the refusal)."""
    git = LedgerRefusal.git

    def test_what_changes_the_digest(self):
        def note(root, build):
            with open(os.path.join(root, "src", "README.md"), "w") as f:
                f.write("how the sources are laid out\n")
        def setting(line):
            def change(root, build):
                with open(os.path.join(build, "CMakeCache.txt"), "a") as f:
                    f.write(line + "\n")
            return change
        cases = [  # (name, change, another digest)
            ("a note beside the sources", note, False),
            ("another build type", setting("CMAKE_BUILD_TYPE:STRING=Debug"), True),
            ("other flags", setting("CMAKE_CXX_FLAGS:STRING=-O0"), True),
            ("a sanitizer", setting("VELMORA_SANITIZE:STRING=address"), True),
            ("another compiler", setting("CMAKE_CXX_COMPILER:FILEPATH=/usr/bin/clang++"), True),
        ]
        for name, change, other in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                root, build = LedgerRefusal.tree(self, d)
                digest = ledger.tree_digest(root, build)
                change(root, build)
                self.assertIsNone(ledger.refusal(root, build))
                self.git(root, "add", ".")
                self.git(root, "commit", "-q", "--allow-empty", "-m", "changed")
                self.assertEqual(ledger.tree_digest(root, build) != digest, other)


def scratch_checkout(d):
    """A checkout in folder `d` with the real scripts/faults and ledger.py, a build tree whose
    build.ninja builds nothing, a link build/linked -> elsewhere, and a stand-in testbed/sandbox
    that only notes its arguments: (the checkout, the file of the noted arguments)."""
    script = os.path.join(sweep.ROOT, "scripts", "faults")
    tree = os.path.join(d, "tree")
    for sub in ("scripts", "testbed/faults", "build", "elsewhere"):
        os.makedirs(os.path.join(tree, sub))
    os.symlink(os.path.join(tree, "elsewhere"), os.path.join(tree, "build", "linked"))
    with open(os.path.join(tree, "scripts", "faults"), "w") as f:
        f.write(open(script).read())
    with open(os.path.join(tree, "testbed", "faults", "ledger.py"), "w") as f:
        f.write(open(os.path.join(sweep.ROOT, "testbed", "faults", "ledger.py")).read())
    seen = os.path.join(d, "sandbox-args")
    with open(os.path.join(tree, "testbed", "sandbox"), "w") as f:  # notes its arguments, runs nothing
        f.write('#!/bin/sh\nprintf "%%s\\n" "$@" > %s\n' % seen)
    with open(os.path.join(tree, "build", "build.ninja"), "w") as f:
        f.write("build velmora_faults_sweep: phony\n")
    for p in ("scripts/faults", "testbed/sandbox"):
        os.chmod(os.path.join(tree, p), 0o755)
    return tree, seen


class LedgerPlace(unittest.TestCase):
    """scripts/faults takes the ledger only inside one of the checkout's build trees, reached
    without a link, in both argument forms; refused, nothing runs (exit 2)."""

    def test_where_the_ledger_may_lie(self):
        with tempfile.TemporaryDirectory() as d:
            tree, seen = scratch_checkout(d)
            mine = os.path.join(tree, "build", "faults-ledger", "l.jsonl")
            cases = [  # (name, arguments, the ledger given to the sweep or None: refused)
                ("in a build tree", ["--record", "build/faults-ledger/l.jsonl"], mine),
                ("the one-word form", ["--record=build/faults-ledger/l.jsonl"], mine),
                ("the table's one-word form", ["--table=" + mine], mine),
                ("the checkout itself", ["--record", "l.jsonl"], None),
                ("a build tree's name alone", ["--record", "build"], None),
                ("through a link", ["--record", "build/linked/l.jsonl"], None),
                ("out of the checkout", ["--record", os.path.join(d, "l.jsonl")], None),
            ]
            for name, args, given in cases:
                with self.subTest(name):
                    if os.path.exists(seen):
                        os.remove(seen)
                    p = subprocess.run([os.path.join(tree, "scripts", "faults"), "--jobs", "1"] + args, cwd=tree,
                                       capture_output=True, text=True)
                    ran = open(seen).read().split("\n") if os.path.exists(seen) else None
                    if given is None:
                        self.assertEqual((p.returncode, ran), (2, None), p.stderr)
                    else:
                        self.assertEqual(p.returncode, 0, p.stderr)
                        self.assertNotIn("--writable", ran)
                        self.assertIn(given, ran)
                        self.assertFalse(os.path.islink(os.path.join(tree, "elsewhere", "l.jsonl")))


class LedgerWholeList(unittest.TestCase):
    """A road's whole list holds what CI runs beyond its subset, each case once."""

    def test_the_listed_cases_are_in_the_whole(self):
        r = {"counts": {"read": 2}, "calls": ["read 1 %s/master.ksf" % sweep.KEYDIR, "read 2 %s/a.ksf" % sweep.KEYDIR]}
        with tempfile.TemporaryDirectory() as d:
            known, regressions = os.path.join(d, "known"), os.path.join(d, "regressions")
            with open(known, "w") as f:
                f.write("keys-export read@master 1 lasting EIO | a listed lasting form\n"
                        "keys-export read 1 errno EIO | already in the list\n"
                        "other read 1 errno EIO | another road's\n")
            with open(regressions, "w") as f:
                f.write("keys-export read@a.ksf 2 errno EIO | once short\n")
            whole = sweep.whole_cases("keys-export", r, known, regressions)
            self.assertEqual(len(whole), len({tuple(c) for c in whole}))
            for c in (["keys-export", "read@master", "1", "lasting", "EIO"], ["keys-export", "read@a.ksf", "2", "errno", "EIO"],
                      ["keys-export", "read", "1", "errno", "EIO"]):
                self.assertIn(c, whole)
            self.assertNotIn("other", {c[0] for c in whole})
            for extra in sweep.LASTING_CASES + sweep.POWER_CUT_CASES + sweep.reply_acts.CI_CASES:
                self.assertIn(extra, sweep.whole_cases(extra[0], r, known, regressions))


class PowerCutOnChangingOpens(unittest.TestCase):
    """A power cut right after an open that neither creates nor truncates leaves what the cut after
    the last change left: only the opens the clean pass saw change something get one."""

    CLEAN = {"counts": {"open": 4, "write": 1},
             "calls": ["open 1 /v/events/seq.dat",            # a read (the spool's monitor)
                       "open 2 /v/events/seq.dat.tmp", "open-change 2 /v/events/seq.dat.tmp",
                       "write 1 /v/events/seq.dat.tmp",
                       "open 3 /v/events/seq.dat",
                       "open 4 /v/events/1.evt", "open-change 4 /v/events/1.evt"]}

    def cut(self, cases):
        return [(c[1], c[2]) for c in cases if c[3] == "power-cut"]

    def test_whole_sweep_and_ci(self):
        rd = sweep.POWER_CUT_CI_ROADS[0]
        whole = sweep.road_cases(rd, self.CLEAN)
        self.assertEqual(self.cut(whole), [("open", "2"), ("open", "4"), ("write", "1"), ("write", "2")])
        # every open still fails and is killed after
        self.assertEqual(sorted(c[2] for c in whole if c[1] == "open" and c[3] == "kill-after"), ["1", "2", "3", "4"])
        # CI: the first open, and the first that changes something for its power cut
        ci = sweep.road_cases(rd, self.CLEAN, ci=True)
        self.assertEqual(self.cut(ci), [("open", "2"), ("write", "1"), ("write", "2")])
        self.assertEqual(sorted({c[2] for c in ci if c[1] == "open" and c[3] != "power-cut"}), ["1"])
        # a road outside CI's power cuts gets none there
        self.assertEqual(self.cut(sweep.road_cases("not-a-power-cut-road", self.CLEAN, ci=True)), [])
        # the calls on a path
        self.assertEqual(self.cut(sweep.road_cases(rd, self.CLEAN, path=["1.evt"])), [("open", "4")])
        # --first 1: open 1 fails and is killed, the cut goes after the first open that changes
        first = sweep.road_cases(rd, self.CLEAN, first=1)
        self.assertEqual(self.cut(first), [("open", "2"), ("write", "1"), ("write", "2")])
        self.assertEqual(sorted({c[2] for c in first if c[1] == "open" and c[3] != "power-cut"}), ["1"])


class LedgerReachedWithoutALink(unittest.TestCase):
    """The ledger, its lock and its folders are written only where the ledger's place was taken:
    a link put there afterwards (the cases run as root) or beside it is never followed."""

    def test_a_link_put_after_the_place_was_taken(self):
        def lock_linked(build, found, outside):
            os.symlink(os.path.join(outside, "l.jsonl.lock"), found + ".lock")
        def ledger_linked(build, found, outside):
            os.symlink(os.path.join(outside, "l.jsonl"), found)
        def folder_linked(build, found, outside):
            os.rename(os.path.dirname(found), os.path.dirname(found) + "-old")
            os.symlink(outside, os.path.dirname(found))
        cases = [  # (name, what is put in place after the check)
            ("the lock beside the ledger is a link", lock_linked),
            ("the ledger replaced by a link", ledger_linked),
            ("its folder replaced by a link", folder_linked),
        ]
        for name, plant in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                root, outside = os.path.join(d, "tree"), os.path.join(d, "outside")
                os.makedirs(os.path.join(root, "build"))
                os.makedirs(outside)
                found, why = ledger.place(root, os.path.join(root, "build", "faults-ledger", "l.jsonl"))
                self.assertIsNone(why)
                plant(os.path.join(root, "build"), found, outside)
                book = ledger.Ledger(found, "mine", "h")
                with contextlib.suppress(OSError):
                    book.hold_sitting()
                with contextlib.suppress(OSError):
                    book.record(["r", "rename", "1", "kill-after", "-"], True, "", 0.0)
                with contextlib.suppress(AttributeError):
                    book.lock_file.close()
                self.assertEqual(os.listdir(outside), [], "written through a link")


class LedgerPlaceOfEveryForm(unittest.TestCase):
    """Every spelling of the ledger's option that the sweep takes goes through the place's check:
    through a link the ledger is never written."""

    def test_an_abbreviated_option(self):
        for option in ("--rec", "--reco", "--recor"):
            with self.subTest(option), tempfile.TemporaryDirectory() as d:
                tree, seen = scratch_checkout(d)
                p = subprocess.run([os.path.join(tree, "scripts", "faults"), "--jobs", "1", option,
                                    "build/linked/l.jsonl"], cwd=tree, capture_output=True, text=True)
                if not os.path.exists(seen):
                    self.assertEqual(p.returncode, 2, p.stderr)  # refused before anything ran
                    continue
                # it reached the sweep: the sweep itself (its cases made up) must not take it
                args = open(seen).read().split("\n")[:-1]
                args = args[args.index("testbed/faults/sweep.py") + 1:]
                here = os.getcwd()
                os.chdir(tree)
                try:
                    with contextlib.suppress(SystemExit):
                        LedgerSweepRuns.main(LedgerSweepRuns(), d, *args)
                finally:
                    os.chdir(here)
                self.assertEqual(os.listdir(os.path.join(tree, "elsewhere")), [], "the ledger written through a link")


class LedgerLinesNoTableTakes(unittest.TestCase):
    """A line of this tree's digest whose fields parse but hold what the ledger never writes: the
    table still prints, and never passes on it."""

    def test_values_no_sitting_writes(self):
        t = LedgerWholeSweep()
        held_b = {"digest": "mine", "case": t.B, "held": True, "hit": "x", "at": 1.0}
        cases = [  # (name, the line of B's verdict as text)
            ("a time that is not a number", json.dumps(held_b).replace('"at": 1.0', '"at": NaN')),
            ("a time past the clock's range", json.dumps(held_b).replace('"at": 1.0', '"at": 1e300')),
            ("a time before the clock's start", json.dumps(held_b).replace('"at": 1.0', '"at": -1.0')),
            ("a case's seconds past any case's length", json.dumps(dict(held_b, seconds=1e300))),
            ("a call number of a digit no integer takes", json.dumps(dict(held_b, case=["r", "rename", "\u00b2", "kill-after", "-"]))),
        ]
        for name, line in cases:
            with self.subTest(name):
                whole, out = t.table([t.listed(), line, t.case(t.A)])
                self.assertFalse(whole, out)


class LedgerOneSittingBuilds(unittest.TestCase):
    """While a sitting records, another start of scripts/faults --record on the same ledger is
    refused before it rebuilds what the running sitting's cases run."""

    def test_a_second_sitting_does_not_rebuild_under_the_first(self):
        script = os.path.join(sweep.ROOT, "scripts", "faults")
        with tempfile.TemporaryDirectory() as d:
            tree = os.path.join(d, "tree")
            for sub in ("scripts", "testbed/faults", "build/faults-ledger"):
                os.makedirs(os.path.join(tree, sub))
            with open(os.path.join(tree, "scripts", "faults"), "w") as f:
                f.write(open(script).read())
            with open(os.path.join(tree, "testbed", "faults", "ledger.py"), "w") as f:
                f.write(open(os.path.join(sweep.ROOT, "testbed", "faults", "ledger.py")).read())
            with open(os.path.join(tree, "testbed", "sandbox"), "w") as f:  # runs nothing
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(os.path.join(tree, "scripts", "faults"), 0o755)
            os.chmod(os.path.join(tree, "testbed", "sandbox"), 0o755)
            rebuilt = os.path.join(d, "rebuilt")
            with open(os.path.join(tree, "build", "build.ninja"), "w") as f:  # the sweep's target always rebuilt
                f.write("rule mark\n  command = touch %s\nbuild velmora_faults_sweep: mark\n" % rebuilt)
            path = os.path.join(tree, "build", "faults-ledger", "l.jsonl")
            running = ledger.Ledger(path, "mine", "h")  # the sitting now recording
            self.assertIsNone(running.hold_sitting())
            try:
                subprocess.run([os.path.join(tree, "scripts", "faults"), "--jobs", "1", "--record", path], cwd=tree,
                               capture_output=True, text=True)
            finally:
                running.lock_file.close()
            self.assertFalse(os.path.exists(rebuilt), "the build rebuilt under a running sitting")


class LedgerPlaceTakesOnlyALedger(unittest.TestCase):
    """The ledger's place is refused for a file that is no ledger or has another name, and the
    ledger never writes through a second name; the table's look-up makes no folder."""

    def test_files_that_are_no_ledger_of_their_own(self):
        def other_file(found, d):
            with open(found, "w") as f:
                f.write("#!/bin/sh\n")
        def hard_link(found, d):
            with open(os.path.join(d, "outside"), "w") as f:
                f.write(json.dumps({"digest": "x", "at": 1.0, "list": "r", "cases": []}) + "\n")
            os.link(os.path.join(d, "outside"), found)
        cases = [("a file whose first line is no ledger line", other_file), ("a hard link", hard_link)]
        for name, plant in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                root = os.path.join(d, "tree")
                os.makedirs(os.path.join(root, "build", "faults-ledger"))
                found = os.path.join(root, "build", "faults-ledger", "l.jsonl")
                plant(found, d)
                before = open(found, "rb").read()
                self.assertIsNotNone(ledger.place(root, found)[1])
                book = ledger.Ledger(found, "mine", "h")
                if name == "a hard link":
                    self.assertIsNotNone(book.hold_sitting())
                    with contextlib.suppress(OSError):
                        book.record(["r", "rename", "1", "kill-after", "-"], True, "", 0.0)
                    self.assertEqual(open(found, "rb").read(), before, "written through a second name")

    def test_the_table_makes_no_folder(self):
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, "build"))
            found, why = ledger.place(d, os.path.join(d, "build", "none", "l.jsonl"), create=False)
            self.assertIsNone(why)
            self.assertEqual(os.listdir(os.path.join(d, "build")), [])


class CaseErrorsTellTheirPlace(unittest.TestCase):
    """A road's check that raises on what the act left fails the case (the road's short verdict);
    only an error before the act (its set-up) is the machine's error that --retry-errors runs again."""

    def test_where_the_error_came_from(self):
        def broke(ctx, *rest):
            raise RuntimeError("no such key")
        def fine(ctx, *rest):
            return None
        def act(ctx, fault):
            return 0, ""
        cases = [  # (name, set-up, check, where the error came from, an error of the machine)
            ("the check raised after the act ran", fine, broke, "check", False),
            ("the set-up raised before the act", broke, broke, "set-up", True),
        ]
        for name, setup, check, came_from, machine in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                saved = (dict(sweep.ROADS), sys.argv, os.environ.get("VELMORA_TESTBED_STATE"))
                sweep.ROADS["made-up"] = (setup, act, check, {"VELMORA_FAULT_DIRS": d})
                sys.argv = ["sweep.py", "--case", "made-up", "write", "1", "errno", "EIO"]
                os.environ["VELMORA_TESTBED_STATE"] = d
                try:
                    with contextlib.redirect_stdout(io.StringIO()) as out:
                        self.assertEqual(sweep.main(), 0)
                finally:
                    sweep.ROADS.clear()
                    sweep.ROADS.update(saved[0])
                    sys.argv = saved[1]
                    if saved[2] is None:
                        os.environ.pop("VELMORA_TESTBED_STATE")
                    else:
                        os.environ["VELMORA_TESTBED_STATE"] = saved[2]
                r = json.loads(out.getvalue().splitlines()[-1])
                self.assertFalse(r["held"])
                self.assertEqual(r.get("error_from"), came_from, r)
                self.assertEqual(ledger.is_error({"held": r["held"], "why": r["why"]}), machine, r)


if __name__ == "__main__":
    unittest.main()
