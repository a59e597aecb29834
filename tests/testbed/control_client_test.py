"""The simulator's control client (testbed/appliance/control_client.py) and simctl on top of it,
against small servers on 127.0.0.1 that answer, refuse, break or stall."""

import os
import socket
import subprocess
import sys
import threading
import time
import unittest

import tbfixture as tb

sys.path.insert(0, os.path.join(tb.TESTBED, "appliance"))
import control_client  # noqa: E402

SIMCTL = os.path.join(tb.TESTBED, "appliance", "simctl")
SLOW_REPLY_SECONDS = 60  # how long the slowest server below would keep a reader waiting


class Server:
    """Accepts connections on 127.0.0.1 and hands each to `answer(conn)` in a thread of its own."""

    def __init__(self, answer):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.stopped = threading.Event()
        self.answer = answer
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.one, args=(conn,), daemon=True).start()

    def one(self, conn):
        with conn:
            conn.recv(65536)  # the request (small, in one piece)
            try:
                self.answer(conn, self.stopped)
            except OSError:
                pass

    def close(self):
        self.stopped.set()
        self.sock.close()


def reply(status, body, reason="X"):
    def answer(conn, stopped):
        conn.sendall(b"HTTP/1.1 %d %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (
            status, reason.encode(), len(body), body))
    return answer


def silent(conn, stopped):
    stopped.wait(SLOW_REPLY_SECONDS)


def dripping(conn, stopped):
    """A whole header, then the body a byte now and then: each read gets something in time."""
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % SLOW_REPLY_SECONDS)
    for _ in range(SLOW_REPLY_SECONDS):
        if stopped.wait(0.5):
            return
        conn.sendall(b"x")


def garbage(conn, stopped):
    conn.sendall(b"garbage\r\n\r\n")


def simctl(url, *args, env=None):
    p = subprocess.run([SIMCTL, "--control", url] + list(args), capture_output=True, text=True, timeout=120,
                       env=env)
    return p.returncode, p.stdout, p.stderr


class ControlClientTest(unittest.TestCase):
    def serve(self, answer):
        server = Server(answer)
        self.addCleanup(server.close)
        return server.url

    def test_answers_refusals_and_failures(self):
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        closed_url = "http://127.0.0.1:%d" % closed.getsockname()[1]
        closed.close()  # nothing listens there now
        rows = [  # (server, its reply text, HTTP status of a refusal, simctl's exit status)
            (reply(200, b'{"ok": 1}'), '{"ok": 1}', None, 0),
            (reply(400, b'{"error": "no"}'), '{"error": "no"}', 400, 1),
            (None, None, None, 2),                       # nothing listening
            (garbage, None, None, 2),                    # not an HTTP reply: not a refusal either
            (reply(200, b'\xff\xfe'), None, None, 2),    # not UTF-8
        ]
        for answer, text, status, exit_status in rows:
            url = self.serve(answer) if answer else closed_url
            with self.subTest(answer=getattr(answer, "__name__", answer), status=status):
                if exit_status == 0:
                    self.assertEqual(control_client.request(url, "get", "/state"), text)
                else:
                    with self.assertRaises(control_client.ControlError) as caught:
                        control_client.request(url, "POST", "/faults", b"{}", timeout=5)
                    self.assertEqual(caught.exception.status, status)
                    self.assertIn("POST %s/faults" % url, str(caught.exception))
                    if text is not None:
                        self.assertEqual(caught.exception.text, text)
                rc, out, err = simctl(url, "POST", "/faults", "{}")
                self.assertEqual(rc, exit_status, out + err)
                if exit_status in (0, 1):
                    self.assertEqual(out, text)
                else:
                    self.assertIn("simctl: POST %s/faults" % url, err)

    def test_a_stalled_or_dripping_reply_ends_at_the_time_limit(self):
        for answer in (silent, dripping):
            with self.subTest(answer=answer.__name__):
                url = self.serve(answer)
                start = time.monotonic()
                with self.assertRaises(control_client.ControlError) as caught:
                    control_client.request(url, "GET", "/state", timeout=2)
                self.assertIsNone(caught.exception.status)
                # far below the SLOW_REPLY_SECONDS that waiting for the whole reply would take
                self.assertLess(time.monotonic() - start, SLOW_REPLY_SECONDS / 3)

    def test_no_proxy_from_the_environment(self):
        url = self.serve(reply(200, b"{}"))
        dead = "http://127.0.0.1:9"
        saved = {k: os.environ.get(k) for k in ("http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY")}
        self.addCleanup(lambda: [os.environ.pop(k, None) if v is None else os.environ.__setitem__(k, v)
                                 for k, v in saved.items()])
        for k in ("no_proxy", "NO_PROXY"):
            os.environ.pop(k, None)
        os.environ["http_proxy"] = os.environ["HTTP_PROXY"] = dead
        self.assertEqual(control_client.request(url, "GET", "/state"), "{}")
        self.assertEqual(simctl(url, "GET", "/state", env=dict(os.environ))[:2], (0, "{}"))


if __name__ == "__main__":
    unittest.main()
