"""mount, umount, /usr/bin/rivelink and the process stand-ins against the simulator's exports."""

import errno
import json
import os
import subprocess
import time
import unittest

import tbfixture as tb

DAEMON = "/opt/plenwick/rivelink/bin/tarnd"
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

        with open(os.path.join(tb.STATE_DIR, "calls.log")) as f:
            calls = [json.loads(l) for l in f]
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
            # The service check of the plug-in, as a shell pipeline, finds it.
            check = 'ps -ef | grep "/opt/plenwick/rivelink/bin/tarnd" | grep -v grep'
            deadline = time.monotonic() + 10
            while not run(["sh", "-c", check]).stdout:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            # A real program: its process name and executable are the daemon's too.
            with open("/proc/%d/comm" % daemon.pid) as f:
                self.assertEqual(f.read().strip(), "tarnd")
            self.assertEqual(os.readlink("/proc/%d/exe" % daemon.pid), DAEMON)
            with open("/proc/%d/cmdline" % daemon.pid, "rb") as f:
                self.assertEqual(f.read().split(b"\0")[0], DAEMON.encode())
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

    def nfs_mount(self, source, *parts):
        d = self.mount_dir(*parts)
        r = run(["mount", "-t", "nfs", "-o", NFS_OPTIONS, source, d])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.addCleanup(run, ["umount", d, "-lf"])
        return d

    def test_umount_failures_per_mount_point(self):
        ip = self.a["logic_ips"][0]
        source = "%s:/OST_FS1" % ip
        d = self.nfs_mount(source, "127.0.0.11", "OST_FS1", "umount-fail")
        other = self.nfs_mount("%s:/OST_FS2" % ip, "127.0.0.11", "OST_FS2", "umount-fail")
        cases = [  # (mode, standard output printed)
            ("print", True),
            ("stay", False),
        ]
        for mode, prints in cases:
            self.assertEqual(run(["umount", "--testbed-fail", mode, d, "1"]).returncode, 0)
            r = run(["umount", d, "-lf"])
            self.assertEqual(r.returncode, 32, mode)
            self.assertEqual(bool(r.stdout), prints, mode)
            self.assertIn("target is busy", r.stdout + r.stderr)
            # Still mounted and usable.
            self.assertIn("%s on %s type nfs" % (source, d), "\n".join(listing()))
            os.stat(d)
        # The count is used up: the next umount works; the other mount point never failed.
        self.assertEqual(run(["umount", other, "-lf"]).returncode, 0)
        self.assertEqual(run(["umount", d, "-lf"]).returncode, 0)
        self.assertNotIn(source + " on", "\n".join(listing()))
        # Without a count it fails until switched off.
        d = self.nfs_mount(source, "127.0.0.11", "OST_FS1", "umount-fail")
        run(["umount", "--testbed-fail", "print", d + "/"])
        for _ in range(3):
            self.assertEqual(run(["umount", d, "-lf"]).returncode, 32)
        run(["umount", "--testbed-fail", "off", d])
        self.assertEqual(run(["umount", d, "-lf"]).returncode, 0)
        self.assertNotEqual(run(["umount", "--testbed-fail", "sometimes", d]).returncode, 0)

    def test_lsu_mount_runs_out_of_space(self):
        limit = 1 << 20
        reply = self.sim.control("POST", "/size-limit", {"appliance": "A", "NAME": "OST_FS2",
                                                         "bytes": limit})
        self.assertEqual(reply["CAPACITY"], limit // 512)
        with open(os.path.join(self.a["filesystems"]["OST_FS2"], "before"), "wb") as f:
            f.write(b"k" * 4096)
        s = tb.Session(self.sim, self.a["addresses"][0], "nbuser", self.a["users"]["nbuser"])

        def figures():
            fs = s.request("GET", "filesystem?filter=NAME::OST_FS2").json()["data"][0]
            return int(fs["CAPACITY"]), int(fs["AVAILABLECAPCITY"])

        capacity, free_before = figures()
        self.assertEqual(capacity, limit // 512)
        d = self.nfs_mount("%s:/OST_FS2" % self.a["logic_ips"][0], "127.0.0.11", "OST_FS2", "full")
        self.assertTrue(os.path.exists(os.path.join(d, "before")))  # content kept
        written = 0
        fd = os.open(os.path.join(d, "image"), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            with self.assertRaises(OSError) as raised:
                while True:
                    n = os.write(fd, b"x" * 65536)
                    written += n
                    self.assertLessEqual(written, limit)
            self.assertEqual(raised.exception.errno, errno.ENOSPC)
        finally:
            os.close(fd)
        self.assertGreater(written, 0)
        # The appliance's figures follow the writes.
        _, free_after = figures()
        self.assertLess(free_after, free_before)
        self.assertLess(free_after * 512, 65536)
        os.unlink(os.path.join(d, "image"))
        self.assertEqual(figures()[1], free_before)
        r = self.sim.control_raw("POST", "/size-limit", {"appliance": "A", "NAME": "NO_FS", "bytes": 1})
        self.assertEqual(r[0], 400)

    def test_replication_fills_the_secondary_snapshot(self):
        fs1 = self.a["filesystems"]["OST_FS1"]
        os.makedirs(os.path.join(fs1, "ost_event"), exist_ok=True)
        images = {"img1:1700000000:velmora_ost_img": b"one", "img2:1700000001:velmora_ost_img": b"two"}
        for name, data in images.items():
            with open(os.path.join(fs1, name), "wb") as f:
                f.write(data)
        with open(os.path.join(fs1, "ost_event", "ost_delete"), "w") as f:
            f.write("client_1700000000\n")
        reply = self.sim.control("POST", "/replicate", {"appliance": "A", "NAME": "OST_FS1"})
        b = self.sim.apps["B"]
        snapshot = os.path.join(b["filesystems"]["OST_FS1"], ".snapshot", "rep_1_10")
        self.assertEqual([(r["appliance"], r["directory"]) for r in reply["replicated"]],
                         [("B", snapshot)])
        self.assertIn("ost_event/ost_delete", reply["replicated"][0]["files"])

        # Seen through the replication target's snapshot mount, as the import service mounts it.
        source = "%s:/OST_FS1/.snapshot/rep_1_10" % b["logic_ips"][1]
        d = self.nfs_mount(source, "127.0.0.21", "OST_FS1", "import")
        with open(os.path.join(d, "ost_event", "ost_delete")) as f:
            self.assertEqual(f.read(), "client_1700000000\n")
        for name, data in images.items():
            with open(os.path.join(d, name), "rb") as f:
                self.assertEqual(f.read(), data)
        # A later replication mirrors the source: what it no longer holds goes.
        os.unlink(os.path.join(fs1, "img1:1700000000:velmora_ost_img"))
        self.sim.control("POST", "/replicate", {"appliance": "A", "NAME": "OST_FS1",
                                                "pair": "000000010000000A"})
        self.assertFalse(os.path.exists(os.path.join(d, "img1:1700000000:velmora_ost_img")))
        self.assertTrue(os.path.exists(os.path.join(d, "img2:1700000001:velmora_ost_img")))
        # Only a primary side replicates.
        for body in ({"appliance": "B", "NAME": "OST_FS1"}, {"appliance": "A", "NAME": "OST_FS2"},
                     {"appliance": "A", "NAME": "OST_FS1", "pair": "0000000200000002"}):
            self.assertEqual(self.sim.control_raw("POST", "/replicate", body)[0], 400, body)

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
