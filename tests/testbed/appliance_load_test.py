"""The appliance simulator under a burst of connections beyond its file-descriptor limit: it keeps
serving every address once the burst is over, and its watcher does not mistake the shortage for
the end of the process it watches."""

import json
import os
import socket
import subprocess
import time
import unittest
import urllib.request

import tbfixture as tb

USER = "nbuser"
FD_LIMIT = 120
BURST = 200


def read_log(sim):
    with open(os.path.join(sim.info["state_dir"], "simulator.log"), errors="replace") as f:
        return f.read()


class ApplianceLoadTest(unittest.TestCase):
    def test_burst_beyond_the_descriptor_limit(self):
        sim = tb.Simulator(fd_limit=FD_LIMIT)
        self.addCleanup(sim.stop)
        with open("/proc/%d/limits" % sim.info["pid"]) as f:
            self.assertIn("%d" % FD_LIMIT, [l for l in f if l.startswith("Max open files")][0])
        addresses = [(app, address) for app in sim.apps.values() for address in app["addresses"]]

        # Connections that never start their TLS handshake: each holds a descriptor of the
        # simulator until the client goes away.
        held = []
        try:
            for i in range(BURST):
                _, address = addresses[i % len(addresses)]
                held.append(socket.create_connection((address, sim.port), timeout=10))
            # The simulator says in its log that it ran short (the control channel cannot be
            # asked now: it has no descriptor to accept with either).
            # Its watcher, short of descriptors too, keeps watching instead of stopping.
            deadline = time.monotonic() + 20
            while not all(text in read_log(sim) for text in ("retrying", "cannot read the state")):
                self.assertLess(time.monotonic(), deadline, "the descriptor limit was never reached")
                time.sleep(0.1)
        finally:
            for sock in held:
                sock.close()

        # Every address answers a login again, and the control channel answers.
        for app, address in addresses:
            s = tb.Session(sim, address, USER, app["users"][USER])
            self.assertEqual(s.login_reply.exit_code, 0, (address, s.login_reply.body))
            self.assertEqual(s.deviceid, app["deviceid"], address)
        counters = sim.control("GET", "/counters")
        self.assertGreaterEqual(sum(counters["connections"].values()), BURST)
        self.assertGreaterEqual(sum(counters["accept_retries"].values()), 1)
        # The simulator still runs: the shortage did not stop it.
        os.kill(sim.info["pid"], 0)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(sim.info["control"] + "/info", timeout=10) as reply:
            self.assertEqual(json.loads(reply.read())["pid"], sim.info["pid"])

    def test_shutdown_answers_whole_then_stops(self):
        sim = tb.Simulator()
        self.addCleanup(sim.stop)
        with socket.create_connection(("127.0.0.1", int(sim.info["control"].rsplit(":", 1)[1])),
                                      timeout=20) as conn:
            conn.sendall(b"POST /shutdown HTTP/1.1\r\nHost: control\r\nContent-Length: 0\r\n\r\n")
            reply = b""
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                reply += chunk
        head, _, body = reply.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 "), reply)
        self.assertIn(b"Content-Length: %d" % len(body), head)
        self.assertEqual(json.loads(body), {})
        deadline = time.monotonic() + 20
        while tb.running(sim.info["pid"]):
            self.assertLess(time.monotonic(), deadline, "the simulator did not stop")
            time.sleep(0.02)

    def test_stops_when_the_watched_process_ends(self):
        watched = subprocess.Popen(["sleep", "600"])
        sim = tb.Simulator(watch_pid=watched.pid)
        self.addCleanup(sim.stop)
        self.assertEqual(sim.control("GET", "/info")["pid"], sim.info["pid"])
        watched.kill()
        watched.wait()
        deadline = time.monotonic() + 20
        while tb.running(sim.info["pid"]):
            self.assertLess(time.monotonic(), deadline, "the simulator outlived the watched process")
            time.sleep(0.05)
        self.assertIn("is gone; stopping", read_log(sim))


if __name__ == "__main__":
    unittest.main()
