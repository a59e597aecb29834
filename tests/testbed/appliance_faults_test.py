"""Fault injection and scripted task courses of the appliance simulator, seen through curl."""

import json
import os
import socket
import time
import unittest

import tbfixture as tb

USER = "nbuser"
WAIT_BOUND = 30.0  # seconds; far above what the simulator takes, so only a fault reaches it


def wait_for(condition, what):
    """Returns once `condition()` holds; fails the test when it did not within WAIT_BOUND."""
    deadline = time.monotonic() + WAIT_BOUND
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("waited %d s in vain: %s" % (WAIT_BOUND, what))
        time.sleep(0.01)


class ApplianceFaultTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = tb.Simulator()
        cls.a = cls.sim.apps["A"]

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def tearDown(self):
        self.sim.control("DELETE", "/faults")
        self.sim.control("DELETE", "/task-behaviour")

    def session(self, index=0):
        return tb.Session(self.sim, self.a["addresses"][index], USER, self.a["users"][USER])

    def code(self, reply):
        self.assertEqual(reply.exit_code, 0, reply.body)
        return reply.json()["error"]["code"]

    def test_scripted_replies_for_the_next_requests_only(self):
        s = self.session()
        cases = [  # (fault rule, check of the faulty reply)
            ({"action": "reply", "code": 1077949058}, lambda r: self.code(r) == 1077949058),
            ({"action": "reply", "status": 500, "body": "<html>oops</html>"},
             lambda r: r.status == 500 and r.body == "<html>oops</html>"),
            ({"action": "reply", "json": {"error": {"code": "0", "description": "x"}}},
             lambda r: r.json()["error"]["code"] == "0"),
            ({"action": "patch_data", "data": {"not": "a list"}},
             lambda r: r.json()["data"] == {"not": "a list"}),
            ({"action": "expire"}, lambda r: self.code(r) == -401),
        ]
        for rule, check in cases:
            rule = dict(rule, path_contains="remote_device", count=1)
            self.sim.control("POST", "/faults", rule)
            self.assertTrue(check(s.request("GET", "remote_device")), rule)
            if rule["action"] == "expire":
                s = self.session()
            self.assertEqual(self.code(s.request("GET", "remote_device")), 0, rule)

    def test_skip_lets_the_first_matching_requests_pass(self):
        s = self.session()
        self.sim.control("POST", "/faults", {"action": "reply", "code": 1077949058, "path_contains": "remote_device",
                                             "skip": 2, "count": 1})
        codes = [self.code(s.request("GET", "remote_device")) for _ in range(4)]
        self.assertEqual(codes, [0, 0, 1077949058, 0])

    def test_login_cookie_variants(self):
        variants = [[], ["b=2", "a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT; path=/"]]
        for values in variants:
            self.sim.control("POST", "/faults", {"action": "set_cookie", "values": values,
                                                 "login": True, "count": 1})
            s = self.session()
            self.assertEqual(s.login_reply.header_values("Set-Cookie"), values)
            self.assertEqual(s.deviceid, self.a["deviceid"])
        # The session's own cookie among others, with an expiry date: it still opens the session.
        self.sim.control("POST", "/faults", {"action": "set_cookie", "login": True, "count": 1,
                                             "values": ["zz=1", "{cookie}; Expires=Wed, 21 Oct 2015 07:28:00 GMT"]})
        s = self.session()
        cookies = s.login_reply.header_values("Set-Cookie")
        self.assertEqual(cookies[0], "zz=1")
        s.cookie = cookies[1].split(";")[0]
        self.assertEqual(self.code(s.request("GET", "remote_device")), 0)
        # A login whose error code is not 0 but which carries a session.
        self.sim.control("POST", "/faults", {"action": "patch_data", "login": True, "count": 1,
                                             "code": 77, "description": "warning"})
        s = self.session()
        self.assertEqual(s.login_reply.json()["error"], {"code": 77, "description": "warning"})
        self.assertEqual(self.code(s.request("GET", "remote_device")), 0)

    def test_address_down_and_stall(self):
        first, second = self.a["addresses"]
        self.sim.control("POST", "/address", {"address": first, "down": True})
        try:
            self.assertEqual(self.session(0).login_reply.exit_code, 7)  # connection refused
            self.assertIsNotNone(self.session(1).deviceid)              # the other address answers
        finally:
            self.sim.control("POST", "/address", {"address": first, "down": False})
        self.assertIsNotNone(self.session(0).deviceid)

        self.sim.control("POST", "/faults", {"action": "stall", "address": second, "count": 1})
        url = self.sim.url(second, "/arrayDesk/rest//sessions")
        self.assertEqual(tb.curl(url, "POST", "{}", cacert=self.sim.ca, max_time=2).exit_code, 28)
        # While one connection stalls, the others are served; so they are while a client that
        # never starts its TLS handshake holds a connection open.
        self.assertIsNotNone(self.session(1).deviceid)
        with socket.create_connection((second, self.sim.port), timeout=10):
            self.assertIsNotNone(self.session(1).deviceid)

    def test_appliance_options_and_capacity(self):
        s = self.session(0)
        try:
            self.sim.control("POST", "/options", {"appliance": "A", "value_style": "strings",
                                                  "session_error_code": 1073793620,
                                                  "sessions_bound_to_address": True})
            devices = s.request("GET", "remote_device").json()["data"]
            self.assertIsInstance(devices[0]["ID"], str)
            r = s.request("GET", "remote_device", address=self.a["addresses"][1])
            self.assertEqual(self.code(r), 1073793620)  # the session belongs to the first address
        finally:
            self.sim.control("POST", "/options", {"appliance": "A", "value_style": "numbers",
                                                  "session_error_code": -401,
                                                  "sessions_bound_to_address": False})
        self.sim.control("POST", "/filesystem", {"appliance": "A", "NAME": "OST_FS2",
                                                 "CAPACITY": 1000, "AVAILABLECAPCITY": 10})
        fs = s.request("GET", "filesystem?filter=NAME::OST_FS2").json()["data"]
        self.assertEqual([(f["CAPACITY"], f["AVAILABLECAPCITY"]) for f in fs], [("1000", "10")])
        self.sim.control("POST", "/filesystem", {"appliance": "A", "NAME": "OST_FS2", "remove": True})
        self.assertEqual(s.request("GET", "filesystem?filter=NAME::OST_FS2").json()["data"], [])

        # A login refused at one address only.
        self.sim.control("POST", "/faults", {"action": "reply", "code": 1011, "login": True,
                                             "address": self.a["addresses"][0]})
        self.assertIsNone(self.session(0).deviceid)
        self.assertIsNotNone(self.session(1).deviceid)
        counters = self.sim.control("GET", "/counters")
        self.assertGreaterEqual(counters["logins_ok"][self.a["addresses"][1]], 1)

    def test_scripted_task_courses(self):
        s = self.session()
        b_id = 2
        for fs in ("OST_FS1",):
            r = s.request("POST", "file_copy", {"copyDirect": 0, "copyType": 1,
                                                "localFileSystemName": fs, "remoteDeviceId": b_id,
                                                "remoteFileSystemName": "OST_FS1"})
            self.assertIn(self.code(r), (0, 1003))
        with open(os.path.join(self.a["filesystems"]["OST_FS1"], "f"), "wb") as f:
            f.write(b"x" * 1000)
        courses = [  # (behaviour, statuses of three queries)
            ({"mode": "fail"}, [1, 1, 1]),
            ({"sequence": [0, 3, 2]}, [0, 3, 2]),
            ({"done_after_queries": 2}, [0, 0, 2]),
            ({"mode": "stuck"}, [0, 0, 0]),
            ({"fail_midway": 600, "done_after_queries": 1}, [0, 1, 1]),
        ]
        for behaviour, expected in courses:
            self.sim.control("POST", "/task-behaviour", dict(behaviour, count=1))
            task = {"compressEnable": False, "localFileSystemName": "OST_FS1", "localPath": "/f",
                    "remoteDeviceId": b_id, "remoteFileSystemName": "OST_FS1", "remotePath": "/f"}
            task_id = s.request("POST", "file_copy_task", task).json()["data"]["id"]
            seen = [s.request("POST", "file_copy_task/showFileCopyTask",
                              {"id": task_id}).json()["data"][0]["fileCopyStatus"]
                    for _ in expected]
            self.assertEqual(seen, expected, behaviour)
            self.assertEqual(self.code(s.request("DELETE", "file_copy_task/" + task_id)), 0)
        # The task that failed midway left its temporary with what it had written.
        b_dir = self.sim.apps["B"]["filesystems"]["OST_FS1"]
        left = [n for n in os.listdir(b_dir) if n.startswith(".f.copying-")]
        self.assertEqual(len(left), 1)
        self.assertEqual(os.path.getsize(os.path.join(b_dir, left[0])), 600)
        os.unlink(os.path.join(b_dir, left[0]))

        # Copies that fail by themselves: a missing source, an empty one when the option says so.
        open(os.path.join(self.a["filesystems"]["OST_FS1"], "empty"), "wb").close()
        self.sim.control("POST", "/options", {"appliance": "A", "empty_source_fails": True})
        try:
            for path in ("/missing", "/empty"):
                task = {"compressEnable": False, "localFileSystemName": "OST_FS1", "localPath": path,
                        "remoteDeviceId": b_id, "remoteFileSystemName": "OST_FS1", "remotePath": path}
                task_id = s.request("POST", "file_copy_task", task).json()["data"]["id"]
                shown = s.request("POST", "file_copy_task/showFileCopyTask", {"id": task_id}).json()
                self.assertEqual(shown["data"][0]["fileCopyStatus"], 1, path)
                self.assertFalse(os.path.exists(os.path.join(self.sim.apps["B"]["filesystems"]["OST_FS1"],
                                                             path[1:])))
        finally:
            self.sim.control("POST", "/options", {"appliance": "A", "empty_source_fails": False})

    def test_queued_task_runs_only_once_released(self):
        s = self.session()
        b_fs = self.sim.apps["B"]["filesystems"]["OST_FS1"]
        with open(os.path.join(self.a["filesystems"]["OST_FS1"], "queued"), "wb") as f:
            f.write(b"q" * 5000)

        def start(name):
            task = {"compressEnable": False, "localFileSystemName": "OST_FS1", "localPath": "/queued",
                    "remoteDeviceId": 2, "remoteFileSystemName": "OST_FS1", "remotePath": "/" + name}
            return s.request("POST", "file_copy_task", task).json()["data"]["id"]

        def status(task_id):
            return s.request("POST", "file_copy_task/showFileCopyTask",
                             {"id": task_id}).json()["data"][0]["fileCopyStatus"]

        def state(task_id):
            tasks = self.sim.control("GET", "/state")["appliances"]["A"]["tasks"]
            return [t for t in tasks if t["id"] == task_id][0]

        def wait_until_not_queued(task_id):
            # the release or the deletion is seen within a twentieth of a second
            wait_for(lambda: not state(task_id)["queued"], "task %s leaves the queue" % task_id)

        # (path, what happens while it is queued, what lands at the destination)
        cases = [("kept-queued", "delete", None), ("released", "release", b"q" * 5000)]
        for name, then, landed in cases:
            self.sim.control("POST", "/task-behaviour", {"queued": True, "count": 1})
            task_id = start(name)
            self.assertEqual([status(task_id) for _ in range(3)], [0, 0, 0], name)
            self.assertTrue(state(task_id)["queued"], name)
            self.assertEqual([n for n in os.listdir(b_fs) if name in n], [], name)
            if then == "delete":
                self.assertEqual(self.code(s.request("DELETE", "file_copy_task/" + task_id)), 0)
                # the deleted task leaves the queue by itself; a release afterwards runs nothing
                self.sim.control("POST", "/release-tasks", {"appliance": "A"})
                wait_until_not_queued(task_id)
                # it ended failed: nothing of it runs or will run
                self.assertEqual(state(task_id)["status"], 1, name)
                self.assertEqual([n for n in os.listdir(b_fs) if name in n], [], name)
            else:
                released = self.sim.control("POST", "/release-tasks", {})["released"]
                self.assertEqual(released, [task_id])
                wait_for(lambda: status(task_id) != 0, "released task %s ends" % task_id)
                self.assertEqual(status(task_id), 2, name)
                with open(os.path.join(b_fs, name), "rb") as f:
                    self.assertEqual(f.read(), landed)
                self.assertEqual(self.code(s.request("DELETE", "file_copy_task/" + task_id)), 0)

    def test_lost_reply_after_the_appliance_acted(self):
        s = self.session()
        with open(os.path.join(self.a["filesystems"]["OST_FS1"], "lost"), "wb") as f:
            f.write(b"data")
        task = {"compressEnable": False, "localFileSystemName": "OST_FS1", "localPath": "/lost",
                "remoteDeviceId": 2, "remoteFileSystemName": "OST_FS2", "remotePath": "/lost"}
        before = len(self.sim.control("GET", "/state")["appliances"]["A"]["tasks"])
        rule = self.sim.control("POST", "/faults", {"action": "lose_reply", "method": "POST",
                                                    "path_regex": "/file_copy_task$", "count": 1})["id"]
        r = s.request("POST", "file_copy_task", task)
        self.assertIn(r.exit_code, (52, 56))   # empty reply / connection reset: no reply at all
        self.assertIsNone(r.status)
        # The appliance started the task all the same; the re-sent start makes a second one.
        tasks = self.sim.control("GET", "/state")["appliances"]["A"]["tasks"]
        self.assertEqual(len(tasks), before + 1)
        self.assertEqual(self.code(s.request("POST", "file_copy_task", task)), 0)
        self.assertEqual(len(self.sim.control("GET", "/state")["appliances"]["A"]["tasks"]), before + 2)
        log = self.sim.control("GET", "/requests")
        self.assertEqual([e["status"] for e in log if e["fault"] == rule], ["reply lost"])

    def test_bad_rules_are_refused_when_set(self):
        faults = [
            {"action": "drop", "path_regex": "file_copy("},
            {"action": "drop", "count": "2"},
            {"action": "drop", "count": 0},
            {"action": "drop", "skip": -1},
            {"action": "delay", "seconds": "x"},
            {"action": "stall", "seconds": -1},
            {"action": "reply", "status": "500"},
            {"action": "reply", "body": "x", "json": {}},
            {"action": "reply", "headers": [["only-a-name"]]},
            {"action": "drop", "appliance": "Z"},
            {"action": "drop", "login": "yes"},
            {"action": "drop", "path_contain": "x"},       # misspelt member
            {"action": "expire", "seconds": 1},            # not a member of this action
            {"action": "explode"},
            {},
        ]
        behaviours = [
            {"mode": "hang"},
            {"sequence": [0, "2"]},
            {"throttle": 0},
            {"done_after_queries": 1.5},
            {"path_regex": "x"},
            {"queued": -1},
            {"fail_midway": 0},
            {"queued": "yes"},
        ]
        for path, rules in (("/faults", faults), ("/task-behaviour", behaviours)):
            for rule in rules:
                status, reply = self.sim.control_raw("POST", path, rule)
                self.assertEqual(status, 400, rule)
                self.assertTrue(reply["error"].startswith("rule refused: "), reply)
        self.assertEqual(self.sim.control("GET", "/faults"), [])
        self.assertEqual(self.sim.control("GET", "/state")["violations"], [])
        # Requests go on unharmed.
        self.assertEqual(self.code(self.session().request("GET", "remote_device")), 0)

    def test_request_log_hides_login_passwords(self):
        password = self.a["users"][USER]
        self.session()
        logins = [e for e in self.sim.control("GET", "/requests")
                  if e["path"] == "/arrayDesk/rest//sessions" and "password" in e["body"]]
        self.assertTrue(logins)
        for entry in logins:
            self.assertNotIn(password, entry["body"])
            self.assertEqual(json.loads(entry["body"]),
                             {"password": "<password removed>", "scope": "0", "username": USER})


class RequestLogLimitTest(unittest.TestCase):
    def test_oldest_entries_are_dropped(self):
        scenario = {"request_log_limit": 5, "appliances": [
            {"name": "A", "deviceid": "SIMDEV0000000A", "addresses": ["127.0.0.31"],
             "users": {USER: "pw"}, "filesystems": [{"NAME": "OST_FS1"}]}]}
        sim = tb.Simulator(scenario)
        try:
            s = tb.Session(sim, "127.0.0.31", USER, "pw")
            for _ in range(7):
                s.request("GET", "remote_device")
            log = sim.control("GET", "/requests")
            self.assertEqual([e["seq"] for e in log], [4, 5, 6, 7, 8])
            self.assertEqual([e["seq"] for e in sim.control("GET", "/requests?since=6")], [7, 8])
        finally:
            sim.stop()


if __name__ == "__main__":
    unittest.main()
