"""The NetBackup command stand-ins in /usr/openv/netbackup/bin/admincmd/: outputs the plug-in
parses, state changes, and the call log."""

import json
import os
import subprocess
import unittest

import tbfixture as tb

ADMINCMD = "/usr/openv/netbackup/bin/admincmd/"
STATE = os.path.join(tb.STATE_DIR, "netbackup.json")


def run(name, *args):
    proc = subprocess.run([ADMINCMD + name] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=60)
    return proc.returncode, proc.stdout


def fields(line):
    return line.split()  # runs of blanks separate fields


class NetBackupStandinTest(unittest.TestCase):
    def setUp(self):
        with open(STATE, "w") as f:
            json.dump({"pools": [
                {"name": "DP_B", "server": "127.0.0.21",
                 "volumes": [{"name": "OST_FS1", "status": "DOWN"}],
                 "pending_images": ["IMPORT client_1700000000 copy 1"]},
                {"name": "DP_A", "server": "127.0.0.11",
                 "volumes": [{"name": "OST_FS1"}, {"name": "OST_FS2"}]},
                {"name": "DP_X", "stype": "Other", "server": "127.0.0.31", "volumes": [{"name": "X"}]}],
                "backups": ["client_1700000000"]}, f)

    def state(self):
        with open(STATE) as f:
            return json.load(f)

    def test_listings(self):
        status, out = run("nbdevquery", "-listdp", "-stype", "Velmora")
        self.assertEqual(status, 0)
        self.assertEqual([(fields(l)[1], fields(l)[-1]) for l in out.splitlines()],
                         [("DP_B", "127.0.0.21"), ("DP_A", "127.0.0.11")])
        self.assertIn("  ", out)  # columns are padded with runs of blanks
        status, out = run("nbdevquery", "-listdv", "-stype", "Velmora")
        rows = [fields(l) for l in out.splitlines()]
        self.assertEqual([(r[1], r[3]) for r in rows],
                         [("DP_B", "OST_FS1"), ("DP_A", "OST_FS1"), ("DP_A", "OST_FS2")])
        self.assertTrue(all(len(r) > 4 for r in rows))
        self.assertEqual(run("nbdevquery", "-listdp", "-stype", "Nothing"), (0, ""))

    def test_volume_reset_and_import(self):
        query = ["-listdv", "-stype", "Velmora", "-dp", "DP_B", "-dv", "OST_FS1", "-U"]
        status, out = run("nbdevquery", *query)
        self.assertIn("Status              : DOWN", out.splitlines())
        self.assertEqual(run("nbdevconfig", "-changestate", "-stype", "Velmora", "-dp", "DP_B",
                             "-dv", "OST_FS1", "-state", "RESET"), (0, ""))
        self.assertIn("Status              : UP", run("nbdevquery", *query)[1].splitlines())

        pool = ["-stype", "Velmora", "-dp", "DP_B"]
        self.assertEqual(run("bpimport", "-create_db_info", *pool), (0, ""))
        self.assertEqual(run("bpimport", "-PM", *pool), (0, "IMPORT client_1700000000 copy 1\n"))
        self.assertEqual(run("bpimport", *pool), (0, ""))
        self.assertEqual(run("bpimport", "-PM", *pool), (0, ""))
        dp_b = self.state()["pools"][0]
        self.assertEqual((dp_b["db_info_runs"], dp_b["imported_images"]),
                         (1, ["IMPORT client_1700000000 copy 1"]))

    def test_expiry_and_call_log(self):
        log = os.path.join(tb.STATE_DIR, "calls.log")
        start = os.path.getsize(log) if os.path.exists(log) else 0
        self.assertEqual(run("bpimage", "-deletecopy", "1", "-backupid", "client_1700000000"), (0, ""))
        status, out = run("bpimage", "-deletecopy", "1", "-backupid", "client_1700000000")
        self.assertNotEqual(out, "")  # an unknown backup id: something on standard output
        self.assertEqual(self.state()["expired"], ["client_1700000000"])
        with open(log) as f:
            f.seek(start)
            calls = [json.loads(l) for l in f]
        self.assertEqual([(c["cmd"], c["argv"]) for c in calls],
                         [("bpimage", [ADMINCMD + "bpimage", "-deletecopy", "1", "-backupid",
                                       "client_1700000000"])] * 2)

    def test_scripted_output(self):
        state = self.state()
        state["output"] = {"listdv": "V7.5 DP_A Velmora OST_FS1\n"}
        with open(STATE, "w") as f:
            json.dump(state, f)
        self.assertEqual(run("nbdevquery", "-listdv", "-stype", "Velmora"),
                         (0, "V7.5 DP_A Velmora OST_FS1\n"))

    def test_scripted_bpimport_failure_and_hold(self):
        pool = ["-stype", "Velmora", "-dp", "DP_B"]
        state = self.state()
        state["bpimport_exit"] = 25
        with open(STATE, "w") as f:
            json.dump(state, f)
        self.assertEqual(run("bpimport", "-PM", *pool), (25, ""))
        self.assertNotIn("imported_images", self.state()["pools"][0])

        # Scripted per phase: only the import itself fails.
        state = self.state()
        state["bpimport_exit"] = {"import": 3}
        with open(STATE, "w") as f:
            json.dump(state, f)
        self.assertEqual(run("bpimport", "-create_db_info", *pool)[0], 0)
        self.assertEqual(run("bpimport", "-PM", *pool), (0, "IMPORT client_1700000000 copy 1\n"))
        self.assertEqual(run("bpimport", *pool), (3, ""))
        self.assertNotIn("imported_images", self.state()["pools"][0])

        # A held bpimport waits without the state's lock: the other commands go on meanwhile.
        hold = os.path.join(tb.STATE_DIR, "hold")
        open(hold, "w").close()
        state = self.state()
        del state["bpimport_exit"]
        state["bpimport_hold"] = hold
        with open(STATE, "w") as f:
            json.dump(state, f)
        held = subprocess.Popen([ADMINCMD + "bpimport"] + pool, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(run("nbdevquery", "-listdp", "-stype", "Nothing"), (0, ""))
            self.assertIsNone(held.poll())
        finally:
            os.unlink(hold)
        self.assertEqual(held.wait(timeout=60), 0)
        self.assertEqual(self.state()["pools"][0]["imported_images"], ["IMPORT client_1700000000 copy 1"])


if __name__ == "__main__":
    unittest.main()
