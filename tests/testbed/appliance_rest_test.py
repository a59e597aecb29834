"""The appliance simulator through real HTTPS (curl --cacert): login, file-system queries and a
file copy between two appliances, as the plug-in will drive them."""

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
