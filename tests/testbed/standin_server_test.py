"""The stand-in server: a stand-in run through it (the sandbox's mount, umount and NetBackup
commands) gives what the script run directly gives, in the caller's folder, environment and
umask; a caller that goes away takes its run with it; and nobody makes it run anything but a
stand-in."""

import array
import fcntl
import json
import os
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import time
import unittest

import tbfixture as tb

ADMINCMD = "/usr/openv/netbackup/bin/admincmd/"
TESTBED = tb.TESTBED
SCRIPTS = {"nbdevquery": "netbackup/nbdevquery", "nbdevconfig": "netbackup/nbdevconfig",
           "bpimage": "netbackup/bpimage", "bpimport": "netbackup/bpimport",
           "mount": "bin/mount", "umount": "bin/umount"}
STATE = os.path.join(tb.STATE_DIR, "netbackup.json")


def served_path(name):
    return ADMINCMD + name if name in ("nbdevquery", "nbdevconfig", "bpimage", "bpimport") else name


def run(argv, **kwargs):
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, **kwargs)
    return proc.returncode, proc.stdout, proc.stderr


def server_pids():
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if b"standin_server.py" in f.read():
                        pids.append(int(entry))
            except OSError:
                pass
    return pids


def wait_until(condition, what):
    deadline = time.monotonic() + 30
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.01)


def raw_request(script, argv, uid=None):
    """Sends one request to this namespace's server as the client does; returns the answer."""
    address = "\0velmora-standin-" + os.readlink("/proc/self/ns/mnt")
    run(["/usr/openv/netbackup/bin/admincmd/nbdevquery", "-listdp", "-stype", "Velmora"])  # started
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            if uid is not None:
                os.setgid(uid)
                os.setuid(uid)
            conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            conn.connect(address)
            fields = [script.encode(), b"22", str(len(argv)).encode()] + [a.encode() for a in argv]
            body = b"".join(f + b"\0" for f in fields)
            cwd = os.open("/", os.O_RDONLY)
            conn.sendmsg([struct.pack("=I", len(body)) + body],
                         [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [0, 1, 2, cwd]))])
            answer = b""
            while True:
                chunk = conn.recv(64)
                if not chunk:
                    break
                answer += chunk
            os.write(write_end, answer)
        finally:
            os._exit(0)
    os.close(write_end)
    answer = os.read(read_end, 64)
    os.close(read_end)
    os.waitpid(pid, 0)
    return answer


class StandinServerTest(unittest.TestCase):
    def setUp(self):
        with open(STATE, "w") as f:
            json.dump({"pools": [{"name": "DP_A", "server": "127.0.0.11",
                                  "volumes": [{"name": "OST_FS1"}]}],
                       "backups": ["client_1700000000"]}, f)

    def test_runs_equal_direct_runs(self):
        cases = [
            ["nbdevquery", "-listdv", "-stype", "Velmora"],
            ["nbdevquery", "-listdv", "-stype", "Velmora", "-dp", "DP_A", "-dv", "NOPE", "-U"],
            ["nbdevquery", "-bad"],
            ["bpimage", "-deletecopy", "1", "-backupid", "unknown_1"],
            ["mount"],
            ["umount", "/run/velmora-no-such-mount"],
            ["umount", "--testbed-fail", "bogus"],
        ]
        for argv in cases:
            with self.subTest(argv=argv):
                served = run([served_path(argv[0])] + argv[1:])
                direct = run(["/usr/bin/python3", os.path.join(TESTBED, SCRIPTS[argv[0]])] + argv[1:])
                self.assertEqual(served, direct)
        self.assertTrue(server_pids(), "the runs went through no server")

    def test_bpimport_runs_in_its_callers_own_process(self):
        # No server: the plug-in looks for a running import in the process list, so the command
        # becomes its script's interpreter in the caller's child, and gives what a direct run gives.
        argv = ["-stype", "Velmora"]
        direct = run(["/usr/bin/python3", os.path.join(TESTBED, SCRIPTS["bpimport"])] + argv)
        self.assertEqual(run([ADMINCMD + "bpimport"] + argv), direct)
        with tempfile.TemporaryDirectory() as folder:
            hold = os.path.join(folder, "hold")
            open(hold, "w").close()
            with open(STATE) as f:
                state = json.load(f)
            state["bpimport_hold"] = hold
            with open(STATE, "w") as f:
                json.dump(state, f)
            caller = subprocess.Popen([ADMINCMD + "bpimport", "-stype", "Velmora", "-dp", "DP_A"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                def interpreted():
                    with open("/proc/%d/cmdline" % caller.pid, "rb") as f:
                        words = f.read().split(b"\0")
                    return words[:2] == [b"/usr/bin/python3", os.path.join(TESTBED, SCRIPTS["bpimport"]).encode()]
                wait_until(interpreted, "the caller's child to run the bpimport script itself")
            finally:
                os.unlink(hold)
                self.assertEqual(caller.wait(timeout=60), 0)

    def test_caller_folder_environment_and_umask(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "nb.json"), "w") as f:
                json.dump({"pools": [{"name": "DP_HERE", "volumes": [{"name": "V"}]}]}, f)
            environment = dict(os.environ, VELMORA_NB_STATE="./nb.json")
            status, out, _ = run([ADMINCMD + "nbdevquery", "-listdp", "-stype", "Velmora"],
                                 cwd=folder, env=environment)
            self.assertEqual((status, out.split()[1]), (0, b"DP_HERE"))
            # nbdevconfig rewrites the state file: a new file, made under the caller's umask.
            status, _, _ = run(["sh", "-c", "umask 077; exec " + ADMINCMD + "nbdevconfig -changestate "
                                "-stype Velmora -dp DP_HERE -dv V -state DOWN"], cwd=folder, env=environment)
            self.assertEqual(status, 0)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(folder, "nb.json")).st_mode), 0o600)
            with open(os.path.join(folder, "nb.json")) as f:
                self.assertEqual(json.load(f)["pools"][0]["volumes"][0]["status"], "DOWN")

    def test_run_ends_with_its_caller(self):
        run([ADMINCMD + "nbdevquery", "-listdp", "-stype", "Velmora"])  # the server is up
        (server,) = server_pids()
        lock = os.open(STATE + ".lock", os.O_RDWR | os.O_CREAT)
        fcntl.flock(lock, fcntl.LOCK_EX)
        caller = subprocess.Popen([ADMINCMD + "nbdevconfig", "-changestate", "-stype", "Velmora",
                                   "-dp", "DP_A", "-dv", "OST_FS1", "-state", "DOWN"])
        wait_until(lambda: len(server_pids()) == 2, "the run to start")
        caller.send_signal(signal.SIGKILL)
        caller.wait()
        wait_until(lambda: server_pids() == [server], "the run to end with its caller")
        fcntl.flock(lock, fcntl.LOCK_UN)
        os.close(lock)
        with open(STATE) as f:
            self.assertEqual(json.load(f)["pools"][0]["volumes"][0].get("status", "UP"), "UP")

    def test_runs_nothing_but_stand_ins_for_its_own_user(self):
        marker = os.path.join(tb.STATE_DIR, "ran")
        script = os.path.join(tb.STATE_DIR, "other.py")
        with open(script, "w") as f:
            f.write("open(%r, 'w').close()\n" % marker)
        self.assertEqual(raw_request(script, ["other"]), b"run-it-yourself")
        self.assertEqual(raw_request(os.path.join(TESTBED, "lib", "testbed_common.py"), ["x"]),
                         b"run-it-yourself")
        self.assertEqual(raw_request(os.path.join(TESTBED, SCRIPTS["nbdevquery"]),
                                     ["nbdevquery", "-bad"], uid=65534), b"run-it-yourself")
        self.assertFalse(os.path.exists(marker))


if __name__ == "__main__":
    unittest.main()
