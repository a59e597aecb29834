"""The appliance simulator through real HTTPS (curl --cacert): login, file-system queries and a
file copy between two appliances, as the plug-in will drive them."""

import errno
import filecmp
import os
import time
import unittest

import tbfixture as tb

USER = "nbuser"


class ApplianceRestTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = tb.Simulator()
        cls.a = cls.sim.apps["A"]
        cls.b = cls.sim.apps["B"]

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def login(self, app, address_index=0):
        s = tb.Session(self.sim, app["addresses"][address_index], USER, app["users"][USER])
        self.assertEqual(s.login_reply.exit_code, 0, s.login_reply.body)
        return s

    def envelope(self, reply):
        self.assertEqual(reply.exit_code, 0, reply.body)
        value = reply.json()
        self.assertIsInstance(value["error"]["code"], int)
        self.assertIsInstance(value["error"]["description"], str)
        return value

    def test_login_gives_device_id_token_and_cookie(self):
        s = self.login(self.a, 1)
        self.assertEqual(s.deviceid, self.a["deviceid"])
        self.assertRegex(s.token, r"^[0-9a-f]{32}$")
        self.assertRegex(s.cookie, r"^session=[0-9a-f]{32}$")
        # The login path keeps its two slashes on the wire.
        log = self.sim.control("GET", "/requests")
        self.assertIn("/arrayDesk/rest//sessions", [e["path"] for e in log])

    def test_login_refusals(self):
        cases = [  # (body, expected code)
            ('{"password":"wrong","scope":"0","username":"nbuser"}\n', 1011),
            ('{"password":"x","scope":0,"username":"nbuser"}\n', 1001),
            ('not json', 1001),
        ]
        for body, code in cases:
            r = tb.curl(self.sim.url(self.a["addresses"][0], "/arrayDesk/rest//sessions"), "POST",
                        body, ["Content-Type: application/json"], self.sim.ca)
            value = self.envelope(r)
            self.assertEqual(value["error"]["code"], code, body)
            self.assertNotIn("data", value)
            self.assertEqual(r.header_values("Set-Cookie"), [])
        # A login body that does not say it is JSON (curl's default form type) is refused.
        r = tb.curl(self.sim.url(self.a["addresses"][0], "/arrayDesk/rest//sessions"), "POST",
                    '{"password":"sim-password-A","scope":"0","username":"nbuser"}', cacert=self.sim.ca)
        self.assertEqual((r.status, r.json()["error"]["code"]), (415, 1001))
        # One slash is not the login path.
        r = tb.curl(self.sim.url(self.a["addresses"][0], "/arrayDesk/rest/sessions"), "POST",
                    cases[0][0], ["Content-Type: application/json"], self.sim.ca)
        self.assertEqual(r.status, 404)

    def test_tls_is_checked_by_the_client(self):
        url = self.sim.url(self.a["addresses"][0], "/arrayDesk/rest//sessions")
        self.assertEqual(tb.curl(url, cacert=self.sim.info["other_ca_file"]).exit_code, 60)
        self.assertEqual(tb.curl(url, cacert=self.sim.ca).exit_code, 0)
        # The certificate names the appliance's addresses only: reaching it by a host name fails.
        r = tb.curl("https://appliance-a.test:%d/" % self.sim.port, cacert=self.sim.ca,
                    extra=["--resolve", "appliance-a.test:%d:%s" % (self.sim.port, self.a["addresses"][0])])
        self.assertEqual(r.exit_code, 60)

    def test_file_system_queries(self):
        s = self.login(self.a)
        value = self.envelope(s.request("GET", "filesystem?range=[0-64]&filter=NAME:OST"))
        self.assertEqual(value["error"]["code"], 0)
        self.assertEqual([fs["NAME"] for fs in value["data"]], ["OST_FS1", "OST_FS2"])
        for fs in value["data"]:
            self.assertIsInstance(fs["CAPACITY"], str)
            self.assertIsInstance(fs["AVAILABLECAPCITY"], str)
        value = self.envelope(s.request("GET", "filesystem?filter=NAME::OST_FS2"))
        self.assertEqual([(fs["NAME"], fs["CAPACITY"]) for fs in value["data"]],
                         [("OST_FS2", "4194304")])
        self.assertEqual(self.envelope(s.request("GET", "filesystem?filter=NAME::OST"))["data"], [])
        value = self.envelope(s.request(
            "GET", "REPLICATIONPAIR?range=[0-100]&filter=LOCALRESTYPE::40%20and%20LOCALRESNAME:OST"))
        self.assertEqual([(p["ID"], p["ISPRIMARY"]) for p in value["data"]],
                         [("000000010000000A", "true")])
        # Raw brackets and "::" reach the appliance unchanged.
        paths = [e["path"] for e in self.sim.control("GET", "/requests")]
        self.assertIn("/arrayDesk/rest/%s/filesystem?range=[0-64]&filter=NAME:OST" % s.deviceid, paths)

    def test_session_is_checked(self):
        s = self.login(self.a)
        for token, cookie in ((s.token, "session=0"), ("0" * 32, s.cookie)):
            bad = tb.Session.__new__(tb.Session)
            bad.__dict__.update(s.__dict__, token=token, cookie=cookie)
            value = self.envelope(bad.request("GET", "remote_device"))
            self.assertEqual(value["error"]["code"], -401)
        # A session of appliance A is no session of appliance B.
        value = self.envelope(s.request("GET", "remote_device", address=self.b["addresses"][0]))
        self.assertEqual(value["error"]["code"], -401)

    def test_file_copy_between_appliances(self):
        s = self.login(self.a)
        devices = self.envelope(s.request("GET", "remote_device"))["data"]
        b_id = int([d["ID"] for d in devices if d["SN"] == self.b["deviceid"]][0])
        relation = {"copyDirect": 0, "copyType": 1, "localFileSystemName": "OST_FS2",
                    "remoteDeviceId": b_id, "remoteFileSystemName": "OST_FS1"}
        self.assertEqual(self.envelope(s.request("POST", "file_copy", relation))["error"]["code"], 0)
        relations = self.envelope(s.request("GET", "file_copy?filter=localFileSystemName::OST_FS2"))["data"]
        self.assertEqual(len(relations), 1)
        relation_id = relations[0]["id"]

        source = os.path.join(self.a["filesystems"]["OST_FS2"], "img:1:velmora_ost_img")
        with open(source, "wb") as f:
            f.write(os.urandom(3 << 20))
        task = {"compressEnable": False, "localFileSystemName": "OST_FS2",
                "localPath": "/img:1:velmora_ost_img", "remoteDeviceId": b_id,
                "remoteFileSystemName": "OST_FS1", "remotePath": "/event/copy:1:velmora_ost_img"}
        task_id = self.envelope(s.request("POST", "file_copy_task", task))["data"]["id"]
        self.assertNotEqual(task_id, relation_id)
        deadline = time.monotonic() + 30
        while True:
            shown = self.envelope(s.request("POST", "file_copy_task/showFileCopyTask", {"id": task_id}))
            status = shown["data"][0]["fileCopyStatus"]
            if status != 0 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(status, 2)
        self.assertEqual(shown["data"][0]["copyProgress"], 100)
        target_dir = os.path.join(self.b["filesystems"]["OST_FS1"], "event")
        self.assertTrue(filecmp.cmp(source, os.path.join(target_dir, "copy:1:velmora_ost_img"),
                                    shallow=False))
        self.assertEqual(os.listdir(target_dir), ["copy:1:velmora_ost_img"])  # no temporary left

        self.assertEqual(self.envelope(s.request("DELETE", "file_copy_task/" + task_id))["error"]["code"], 0)
        self.assertEqual(self.envelope(s.request("POST", "file_copy_task/showFileCopyTask",
                                                 {"id": task_id}))["data"], [])
        value = self.envelope(s.request("DELETE", "file_copy/%s?forceDeleteOnDemandCfg=1" % relation_id))
        self.assertEqual(value["error"]["code"], 0)
        self.assertEqual(self.envelope(s.request(
            "GET", "file_copy?filter=localFileSystemName::OST_FS2"))["data"], [])

    def test_status_query_answers_at_once_while_the_copy_runs(self):
        s = self.login(self.a)
        b_id = 2
        # A source that is a pipe nobody writes to yet: the copy waits in its first read.
        fifo = os.path.join(self.a["filesystems"]["OST_FS1"], "slow-source")
        os.mkfifo(fifo)
        self.addCleanup(os.unlink, fifo)
        task = {"compressEnable": False, "localFileSystemName": "OST_FS1", "localPath": "/slow-source",
                "remoteDeviceId": b_id, "remoteFileSystemName": "OST_FS1", "remotePath": "/slow-copy"}
        task_id = self.envelope(s.request("POST", "file_copy_task", task))["data"]["id"]
        for _ in range(3):
            shown = self.envelope(s.request("POST", "file_copy_task/showFileCopyTask", {"id": task_id},
                                            max_time=5))
            self.assertEqual(shown["data"][0]["fileCopyStatus"], 0)
        # Let the copy go on: it ends (the pipe is not a file, so it fails) and says so.
        deadline = time.monotonic() + 20
        while True:
            try:
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
                break
            except OSError as e:  # ENXIO: the copy has not opened it yet
                self.assertEqual(e.errno, errno.ENXIO)
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
        while shown["data"][0]["fileCopyStatus"] == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
            shown = self.envelope(s.request("POST", "file_copy_task/showFileCopyTask", {"id": task_id}))
        self.assertEqual(shown["data"][0]["fileCopyStatus"], 1)
        self.envelope(s.request("DELETE", "file_copy_task/" + task_id))

    def test_resource_texts_are_matched_as_sent(self):
        s = self.login(self.a)
        self.sim.control("DELETE", "/violations")
        exact = [
            ("GET", "filesystem?range=[0-64]&filter=NAME:OST"),
            ("GET", "filesystem?range=[0-64]&filter=NAME:Velmora"),
            ("GET", "filesystem?filter=NAME::OST_FS1"),
            ("GET", "REPLICATIONPAIR?range=[0-100]&filter=LOCALRESTYPE::40%20and%20LOCALRESNAME:OST"),
            ("GET", "file_copy?filter=localFileSystemName::OST_FS1"),
            ("GET", "remote_device"),
        ]
        for method, text in exact:
            self.assertEqual(self.envelope(s.request(method, text))["error"]["code"], 0, text)
        self.assertEqual(self.sim.control("GET", "/violations"), [])
        departures = [  # reordered, encoded, or not a text the appliance serves
            ("GET", "filesystem?filter=NAME:OST&range=[0-64]"),
            ("GET", "filesystem?range=%5B0-64%5D&filter=NAME:OST"),
            ("GET", "filesystem?range=[0-64]&filter=NAME%3AOST"),
            ("GET", "filesystem?filter=NAME::OST%5FFS1"),
            ("GET", "REPLICATIONPAIR?range=[0-100]&filter=LOCALRESTYPE::40+and+LOCALRESNAME:OST"),
            ("GET", "REPLICATIONPAIR?filter=LOCALRESTYPE::40%20and%20LOCALRESNAME:OST&range=[0-100]"),
            ("GET", "file_copy?filter=localFileSystemName%3A%3AOST_FS1"),
            ("GET", "file_copy?filter=localFileSystemName::OST_FS1&range=[0-10]"),
            ("GET", "filesystem?range=[0-10]&filter=NAME:OST"),
            ("GET", "remote_device?range=[0-10]"),
            ("DELETE", "file_copy/9999?forceDeleteOnDemandCfg=0"),
            ("POST", "file_copy_task/showFileCopyTask?id=1"),
        ]
        for method, text in departures:
            r = s.request(method, text, body={} if method == "POST" else None)
            self.assertEqual(r.status, 404, text)
        violations = self.sim.control("GET", "/violations")
        prefix = "/arrayDesk/rest/%s/" % s.deviceid
        self.assertEqual([(v["method"], v["path"]) for v in violations],
                         [(m, prefix + t) for m, t in departures])
        self.sim.control("DELETE", "/violations")

    def test_defaults_refuse_nothing_the_plugin_may_do(self):
        sa, sb = self.login(self.a), self.login(self.b)
        devices = self.envelope(sa.request("GET", "remote_device"))["data"]
        # The appliance lists itself too, so a copy between two of its file systems has a device id.
        ids = {d["SN"]: int(d["ID"]) for d in devices}
        self.assertEqual(set(ids), {self.a["deviceid"], self.b["deviceid"]})
        a_on_b = {d["SN"]: int(d["ID"]) for d in self.envelope(sb.request("GET", "remote_device"))["data"]}
        a_id, b_id = a_on_b[self.a["deviceid"]], ids[self.b["deviceid"]]

        def relation(session, local, device, remote, direct):
            body = {"copyDirect": direct, "copyType": 1, "localFileSystemName": local,
                    "remoteDeviceId": device, "remoteFileSystemName": remote}
            return self.envelope(session.request("POST", "file_copy", body))["error"]["code"]

        # A standing relation A:OST_FS1 -> B:OST_FS1; then extent copies both ways between the
        # same two file systems, each with its own pair of relations.
        self.assertEqual(relation(sa, "OST_FS1", b_id, "OST_FS1", 0), 0)
        for src, dst, src_dev_on_dst, dst_dev_on_src in ((sb, sa, b_id, a_id), (sa, sb, a_id, b_id)):
            self.assertEqual(relation(dst, "OST_FS1", src_dev_on_dst, "OST_FS1", 1), 0)
            self.assertEqual(relation(src, "OST_FS1", dst_dev_on_src, "OST_FS1", 0), 0)
        # A task starts without a relation, also between two file systems of one appliance.
        with open(os.path.join(self.a["filesystems"]["OST_FS1"], "own"), "wb") as f:
            f.write(b"own")
        task = {"compressEnable": False, "localFileSystemName": "OST_FS1", "localPath": "/own",
                "remoteDeviceId": ids[self.a["deviceid"]], "remoteFileSystemName": "OST_FS2",
                "remotePath": "/own"}
        task_id = self.envelope(sa.request("POST", "file_copy_task", task))["data"]["id"]
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            shown = self.envelope(sa.request("POST", "file_copy_task/showFileCopyTask", {"id": task_id}))
            if shown["data"][0]["fileCopyStatus"] != 0:
                break
            time.sleep(0.05)
        self.assertEqual(shown["data"][0]["fileCopyStatus"], 2)
        self.assertTrue(os.path.exists(os.path.join(self.a["filesystems"]["OST_FS2"], "own")))

        # The stricter behaviours stay available as options.
        options = {"duplicate_relations": "refuse", "strict_task_relation": True,
                   "remote_device_self": False}
        self.sim.control("POST", "/options", dict(options, appliance="A"))
        try:
            self.assertEqual(relation(sa, "OST_FS1", b_id, "OST_FS1", 0), 1003)
            self.assertEqual(self.envelope(sa.request("POST", "file_copy_task", task))["error"]["code"], 1002)
            listed = self.envelope(sa.request("GET", "remote_device"))["data"]
            self.assertEqual([d["SN"] for d in listed], [self.b["deviceid"]])
        finally:
            self.sim.control("POST", "/options", {"appliance": "A", "duplicate_relations": "allow",
                                                  "strict_task_relation": False,
                                                  "remote_device_self": True})
        for session in (sa, sb):
            for r in self.envelope(session.request("GET", "file_copy?filter=localFileSystemName::OST_FS1"))["data"]:
                self.envelope(session.request("DELETE", "file_copy/" + r["id"]))

    def test_request_bodies_are_checked(self):
        s = self.login(self.a)
        bodies = [
            {"copyDirect": "0", "copyType": 1, "localFileSystemName": "OST_FS1",
             "remoteDeviceId": 2, "remoteFileSystemName": "OST_FS1"},            # string, not int
            {"copyDirect": 0, "copyType": 1, "localFileSystemName": "OST_FS1",
             "remoteDeviceId": 2},                                               # member missing
        ]
        for body in bodies:
            self.assertEqual(self.envelope(s.request("POST", "file_copy", body))["error"]["code"], 1001)
        task = {"compressEnable": False, "localFileSystemName": "OST_FS1", "localPath": "/../x",
                "remoteDeviceId": 2, "remoteFileSystemName": "OST_FS1", "remotePath": "/x"}
        self.assertEqual(self.envelope(s.request("POST", "file_copy_task", task))["error"]["code"], 1001)
        # A DELETE without an id is refused and recorded as a violation.
        self.assertNotEqual(self.envelope(s.request("DELETE", "file_copy/"))["error"]["code"], 0)
        violations = self.sim.control("GET", "/state")["violations"]
        self.assertIn("/arrayDesk/rest/%s/file_copy/" % s.deviceid, [v["path"] for v in violations])


if __name__ == "__main__":
    unittest.main()
