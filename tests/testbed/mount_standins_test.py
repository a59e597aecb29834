"""mount, umount, /usr/bin/rivelink and the process stand-ins against the simulator's exports."""

import json
import os
import subprocess
import time
import unittest

import tbfixture as tb

NFS_OPTIONS = ("sync,rw,bg,soft,nointr,rsize=262144,wsize=262144,timeo=150,retrans=2,vers=3,"
               "sec=sys,nolock")


def run(argv, stdin=None):
    return subprocess.run(argv, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=60)


def listing():
    return run(["mount"]).stdout.splitlines()


def processes():
    return run(["ps", "-ef"]).stdout.splitlines()


class MountStandinTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = tb.Simulator()
        cls.a = cls.sim.apps["A"]

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def mount_dir(self, *parts):
        d = os.path.join("/Velmora", *parts)
        os.makedirs(d, exist_ok=True)
        return d

    def test_nfs_mount_listed_used_and_unmounted(self):
        ip = self.a["logic_ips"][0]
        source = "%s:/OST_FS1" % ip
        d = self.mount_dir("127.0.0.11", "OST_FS1", ip)
        r = run(["mount", "-t", "nfs", "-o", NFS_OPTIONS, source, d + "/"])
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = [l for l in listing() if l.startswith(source + " on ")]
        self.assertEqual(len(lines), 1)
        self.assertTrue(lines[0].startswith("%s on %s type nfs (" % (source, d)), lines[0])
        # It is the appliance's file system: files written here land in its directory.
        with open(os.path.join(d, "img"), "w") as f:
            f.write("data")
        self.assertTrue(os.path.exists(os.path.join(self.a["filesystems"]["OST_FS1"], "img")))
        # Mounting it again fails, as mount.nfs does.
        self.assertEqual(run(["mount", "-t", "nfs", "-o", NFS_OPTIONS, source, d]).returncode, 32)

        r = run(["umount", d, "-lf"])
        self.assertEqual((r.returncode, r.stdout), (0, ""))
        self.assertFalse([l for l in listing() if l.startswith(source + " ")])
        self.assertFalse(os.path.exists(os.path.join(d, "img")))
        r = run(["umount", d, "-lf"])  # not mounted any more
        self.assertEqual((r.returncode, r.stdout), (32, ""))
        self.assertIn("not mounted", r.stderr)

        calls = [json.loads(l) for l in open(os.path.join(tb.STATE_DIR, "calls.log"))]
        mount_calls = [c["argv"][1:] for c in calls if c["cmd"] == "mount"]
        self.assertIn(["-t", "nfs", "-o", NFS_OPTIONS, source, d + "/"], mount_calls)

    def test_nfs_mount_failures(self):
        down_ip = self.a["logic_ips"][1]
        d = self.mount_dir("127.0.0.11", "OST_FS2", down_ip)
        self.sim.control("POST", "/address", {"address": down_ip, "down": True})
        try:
            r = run(["mount", "-t", "nfs", "-o", "rw,soft", down_ip + ":/OST_FS2", d])
            self.assertEqual(r.returncode, 32)
            # With "bg" the retry goes to the background: success status, nothing mounted.
            r = run(["mount", "-t", "nfs", "-o", NFS_OPTIONS, down_ip + ":/OST_FS2", d])
            self.assertEqual(r.returncode, 0)
            self.assertFalse([l for l in listing() if l.startswith(down_ip + ":")])
        finally:
            self.sim.control("POST", "/address", {"address": down_ip, "down": False})
        for source in (down_ip + ":/NO_SUCH_FS", down_ip + ":/OST_FS2/../..", "127.0.9.9:/OST_FS2"):
            self.assertEqual(run(["mount", "-t", "nfs", "-o", "rw", source, d]).returncode, 32, source)

    def test_replication_target_snapshot_is_mountable(self):
        # B's OST_FS1 is the secondary side of pair 000000010000000A: halves 1 and 10.
        b = self.sim.apps["B"]
        source = "%s:/OST_FS1/.snapshot/rep_1_10" % b["logic_ips"][0]
        d = self.mount_dir("127.0.0.21", "OST_FS1", b["logic_ips"][0])
        r = run(["mount", "-t", "nfs", "-o", NFS_OPTIONS, source, d])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("%s on %s type nfs" % (source, d), "\n".join(listing()))
        self.assertEqual(run(["umount", d, "-lf"]).returncode, 0)

    def test_dead_mount_stays_listed_until_unmounted(self):
        ip = self.a["logic_ips"][0]
        source = "%s:/OST_FS2" % ip
        d = self.mount_dir("127.0.0.12", "OST_FS2", ip)
        self.assertEqual(run(["mount", "-t", "nfs", "-o", "rw", source, d]).returncode, 0)
        self.assertEqual(run(["mount", "--testbed-dead", d]).returncode, 0)
        self.assertIn("%s on %s type nfs" % (source, d), "\n".join(listing()))
        with self.assertRaises(OSError):
            os.stat(d)
        self.assertEqual(run(["umount", d, "-lf"]).returncode, 0)
        self.assertNotIn(source, "\n".join(listing()))

    def test_rivelink_client_and_daemon(self):
        client = "/usr/bin/rivelink"
        show = [client, "show", "storage_object", "storage_name=127.0.0.11"]
        self.assertIn("not running", run(show).stdout)
        daemon = subprocess.Popen(["rivelink-daemon"])
        try:
            deadline = time.monotonic() + 10
            while not any("/opt/plenwick/rivelink/bin/tarnd" in p for p in processes()):
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            lines = run(show).stdout.splitlines()
            header = [i for i, l in enumerate(lines) if "ID" in l and "Status" in l]
            self.assertEqual(len(header), 1)
            self.assertIn("Normal", lines[header[0] + 1])
            unknown = run([client, "show", "storage_object", "storage_name=127.0.9.9"]).stdout
            self.assertIn("There is no corresponding storage object.", unknown)

            d = self.mount_dir("127.0.0.11", "OST_FS1", "rivelink")
            mount = [client, "mount", "storage_object", "storage_name=127.0.0.11",
                     "filesystem_name=/OST_FS1", "mount_dir=" + d]
            r = run(mount, stdin="n\n")
            self.assertNotEqual(r.returncode, 0)
            r = run(mount, stdin="y\n")
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertIn("/OST_FS1 on %s type fuse.rivelink" % d, "\n".join(listing()))
            self.assertEqual(run(["umount", d, "-lf"]).returncode, 0)
        finally:
            daemon.kill()
            daemon.wait()

    def test_nbrmms_process_name(self):
        other = subprocess.Popen(["nbrmms"])
        try:
            deadline = time.monotonic() + 10
            while True:
                try:
                    with open("/proc/%d/cmdline" % other.pid, "rb") as f:
                        if f.read().split(b"\0")[0] == b"nbrmms":
                            break
                except OSError:
                    pass
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            with open("/proc/%d/comm" % other.pid) as f:
                self.assertEqual(f.read().strip(), "nbrmms")
            # The listing holds no other nbrmms (this test's own command line aside).
            lines = [l for l in processes() if "nbrmms" in l and int(l.split()[1]) != os.getpid()]
            self.assertEqual([int(l.split()[1]) for l in lines], [other.pid], lines)
        finally:
            other.kill()
            other.wait()


if __name__ == "__main__":
    unittest.main()
