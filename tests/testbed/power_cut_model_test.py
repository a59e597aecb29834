"""What the power-cut model of the fault sweep claims for traces of known shape."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testbed", "faults"))
import power_cut  # noqa: E402

IMAGE = "/Velmora/x/client1_1_C1_HDR:1:velmora_ost_img"
LIST = "/opt/Velmora/conf/pending_delete_host_LSU.list"


class PowerCutModelTest(unittest.TestCase):
    def claims(self, trace, **kw):
        return {(what, name) for what, name, _ in power_cut.faults(trace, **kw)}

    def test_names_removed_before_the_return_are_not_asked(self):
        # A replicated set's files on the source, written, flushed, sent and removed before the
        # copy returned: nothing of them is left for a power cut to lose.
        trace = ["create /Velmora/x/event/1.evt", "write /Velmora/x/event/1.evt", "fsync /Velmora/x/event/1.evt",
                 "unlink /Velmora/x/event/1.evt", "return 0"]
        self.assertEqual(self.claims(trace), set())

    def test_a_removal_promised_by_a_success_is_flushed_in_its_folder(self):
        cases = [
            (["unlink %s" % IMAGE, "return 0"], {("folder", IMAGE)}),
            (["unlink %s" % IMAGE, "fsync /Velmora/x", "return 0"], set()),
            (["fsync /Velmora/x", "unlink %s" % IMAGE, "return 0"], {("folder", IMAGE)}),
            (["unlink %s" % IMAGE, "return 2060001"], set()),
            (["unlink %s" % LIST, "return 0"], {("folder", LIST)}),
            (["unlink /Velmora/x/event/1.evt", "return 0"], set()),  # a sent set's file: not an answer
        ]
        for trace, want in cases:
            self.assertEqual(self.claims(trace), want, trace)

    def test_writes_through_a_synchronous_descriptor_are_on_disk_at_return(self):
        cases = [
            (["create %s" % IMAGE, "write-sync %s" % IMAGE, "fsync /Velmora/x", "return 0"], set()),
            (["create %s" % IMAGE, "write-sync %s" % IMAGE, "return 0"], {("folder", IMAGE)}),
            (["create %s" % IMAGE, "write %s" % IMAGE, "write-sync %s" % IMAGE, "fsync /Velmora/x", "return 0"],
             {("file", IMAGE)}),
        ]
        for trace, want in cases:
            self.assertEqual(self.claims(trace), want, trace)

    def test_a_road_may_take_another_answer_as_its_promise(self):
        trace = ["unlink %s" % IMAGE, "return 2060013"]
        self.assertEqual(self.claims(trace), set())
        self.assertEqual(self.claims(trace, promises=("0", "2060013")), {("folder", IMAGE)})

    def test_the_planted_traces_are_reported(self):
        self.assertTrue(power_cut.self_test())


if __name__ == "__main__":
    unittest.main()
