"""The test RDP server's channels, driven by Debian's xfreerdp: clipboard, drives, dynamic channel."""

import json
import os
import subprocess
import unittest

import peerlib as P

SERVER = os.environ.get("GLASSHAND_TEST_RDP_SERVER", "")

STATUS_SUCCESS = 0
STATUS_UNSUCCESSFUL = 0xC0000001


class Channels(unittest.TestCase):
    """One server and one xfreerdp session (clipboard, one drive, the echo dynamic channel)."""

    @classmethod
    def setUpClass(cls):
        if not SERVER:
            raise unittest.SkipTest("GLASSHAND_TEST_RDP_SERVER not set")
        cls.tmp = P.TempDir()
        cls.cert, cls.key, cls.sam = P.make_credentials(cls.tmp.path)
        cls.share = os.path.join(cls.tmp.path, "share")
        os.makedirs(os.path.join(cls.share, "sub"))
        with open(os.path.join(cls.share, "hello.txt"), "w") as f:
            f.write("hello world!")
        cls.xvfb = P.Xvfb()
        # xfreerdp's echo plug-in answers every dynamic-channel message with the same bytes: with the
        # agent on the channel "ECHO", the agent's own messages come back to it.
        cls.server = P.TestServer(SERVER, cls.cert, cls.key, cls.sam, "--agent-channel", "ECHO")
        cls.client = P.start_xfreerdp(cls.xvfb, cls.server.port, P.USER, P.PASSWORD, "nla", cls.tmp.path,
                                      "/drive:share," + cls.share, "+clipboard", "/echo")
        cls.server.wait_event("activated")
        devices = cls.server.wait_for(lambda e: e.get("what") == "device_announce" and e["devices"])
        cls.drive = devices["devices"][0]

    @classmethod
    def tearDownClass(cls):
        P.stop_process(cls.client)
        cls.server.stop()
        cls.xvfb.stop()
        cls.tmp.cleanup()

    def irp(self, cmd, **args):
        reply = self.server.command(cmd, **args)
        self.assertTrue(reply["ok"], reply)
        return self.server.wait_for(lambda e: e.get("event") == "rdpdr_reply" and
                                    e["completion_id"] == reply["completion_id"], what="reply of " + cmd)

    # ---- clipboard ---------------------------------------------------------------------------

    def test_clipboard_copy_to_client_and_request_from_client(self):
        env = self.xvfb.env()
        texts = ["plain", "h\u00e9llo \u4e16\u754c", "emoji \U0001F600"]
        for text in texts:
            with self.subTest(direction="server to client", text=text):
                reply = self.server.command("clip_copy", text=text)
                self.assertTrue(reply["ok"], reply)
                self.server.wait_for(lambda e: e.get("what") == "client_format_list_response")

                def pasted():
                    res = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=env, timeout=30,
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                    return res.stdout.decode() == text
                self.assertTrue(P.wait_until(pasted, timeout=30, step=0.2))
                req = self.server.wait_for(lambda e: e.get("what") == "client_data_request")
                self.assertEqual(req["format"], 13)
                self.assertTrue(req["answered"])

        with self.subTest(direction="client to server"):
            subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=b"from the client", env=env,
                           timeout=30, check=True)
            # The client announces the new X selection with a Format List; earlier announcements may
            # still be in flight, so ask until the new text comes back.
            resp = None
            for _ in range(20):
                self.server.wait_for(lambda e: e.get("what") == "client_format_list" and
                                     any(f["id"] == 13 for f in e["formats"]))
                self.assertTrue(self.server.command("clip_request")["ok"])
                resp = self.server.wait_for(lambda e: e.get("what") == "client_data_response")
                if resp["ok"] and resp.get("text") == "from the client":
                    break
                self.server.command("clip_copy", text="nudge")  # makes the client announce again
                subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=b"from the client", env=env,
                               timeout=30, check=True)
            self.assertTrue(resp["ok"])
            self.assertEqual(resp["text"], "from the client")
            self.assertTrue(resp["data_hex"].endswith("0000"))

        with self.subTest(direction="bad commands"):
            for args in ({}, {"data_hex": "zz"}, {"text": "x", "formats": "13"}):
                self.assertFalse(self.server.command("clip_copy", **args)["ok"])

    # ---- drives ------------------------------------------------------------------------------

    def test_drive_announce_and_file_requests(self):
        self.assertEqual(self.drive["type"], 8)  # RDPDR_DTYP_FILESYSTEM
        self.assertEqual(self.drive["dos_name"], "share")
        dev = self.drive["device_id"]

        create = self.irp("rdpdr_create", device_id=dev, path="\\hello.txt", disposition=1)
        self.assertEqual(create["status_code"], STATUS_SUCCESS)
        fid = create["file_id"]
        read = self.irp("rdpdr_read", device_id=dev, file_id=fid, length=5, offset=6)
        self.assertEqual(bytes.fromhex(read["data_hex"]), b"world")
        std = self.irp("rdpdr_query_info", device_id=dev, file_id=fid, **{"class": 5})
        self.assertEqual(std["info"]["end_of_file"], 12)
        self.assertEqual(std["info"]["directory"], 0)
        basic = self.irp("rdpdr_query_info", device_id=dev, file_id=fid, **{"class": 4})
        self.assertGreater(basic["info"]["last_write_time"], 116444736000000000)
        vol = self.irp("rdpdr_query_volume", device_id=dev, file_id=fid, **{"class": 3})
        self.assertEqual(vol["status_code"], STATUS_SUCCESS)
        self.assertGreater(vol["info"]["total_units"], 0)
        self.assertEqual(self.irp("rdpdr_close", device_id=dev, file_id=fid)["status_code"], STATUS_SUCCESS)

        # Create a new file (FILE_OVERWRITE_IF), write, cut it short, rename it, delete it.
        create = self.irp("rdpdr_create", device_id=dev, path="\\new.txt", disposition=5)
        self.assertEqual(create["status_code"], STATUS_SUCCESS)
        fid = create["file_id"]
        write = self.irp("rdpdr_write", device_id=dev, file_id=fid, offset=0, text="0123456789")
        self.assertEqual(write["length"], 10)
        eof = self.irp("rdpdr_set_info", device_id=dev, file_id=fid, end_of_file=4, **{"class": 20})
        self.assertEqual(eof["status_code"], STATUS_SUCCESS)
        ren = self.irp("rdpdr_set_info", device_id=dev, file_id=fid, file_name="\\sub\\moved.txt",
                       replace_if_exists=0, **{"class": 10})
        self.assertEqual(ren["status_code"], STATUS_SUCCESS)
        self.irp("rdpdr_close", device_id=dev, file_id=fid)
        with open(os.path.join(self.share, "sub", "moved.txt")) as f:
            self.assertEqual(f.read(), "0123")
        self.assertFalse(os.path.exists(os.path.join(self.share, "new.txt")))
        fid = self.irp("rdpdr_create", device_id=dev, path="\\sub\\moved.txt", disposition=1)["file_id"]
        dele = self.irp("rdpdr_set_info", device_id=dev, file_id=fid, delete_pending=1, **{"class": 13})
        self.assertEqual(dele["status_code"], STATUS_SUCCESS)
        self.irp("rdpdr_close", device_id=dev, file_id=fid)
        self.assertTrue(P.wait_until(lambda: not os.path.exists(os.path.join(self.share, "sub", "moved.txt"))))

        # Directory listing of the root, one entry per reply, until the end status.
        root = self.irp("rdpdr_create", device_id=dev, path="\\", disposition=1, options=1)
        self.assertEqual(root["status_code"], STATUS_SUCCESS)
        fid = root["file_id"]
        names = []
        entry = self.irp("rdpdr_query_dir", device_id=dev, file_id=fid, path="\\*", initial=1)
        for _ in range(20):
            if entry["status_code"] != STATUS_SUCCESS:
                break
            names.append(entry["info"]["file_name"])
            entry = self.irp("rdpdr_query_dir", device_id=dev, file_id=fid, initial=0)
        self.assertIn("hello.txt", names)
        self.assertIn("sub", names)
        self.assertNotEqual(entry["status_code"], STATUS_SUCCESS)
        self.irp("rdpdr_close", device_id=dev, file_id=fid)

        # A missing file fails with a status; a malformed command is refused before sending.
        missing = self.irp("rdpdr_create", device_id=dev, path="\\missing.txt", disposition=1)
        self.assertNotEqual(missing["status_code"], STATUS_SUCCESS)
        for cmd, args in [("rdpdr_write", {"data_hex": "xyz"}), ("rdpdr_read", {"length": "ten"}),
                          ("rdpdr_set_info", {"class": 99}), ("rdpdr_bogus", {})]:
            with self.subTest(cmd=cmd):
                self.assertFalse(self.server.command(cmd, file_id=0, **args)["ok"])
        devices = self.server.command("rdpdr_devices")
        self.assertEqual([d["device_id"] for d in devices["devices"]], [dev])

    # ---- dynamic channel ---------------------------------------------------------------------

    def test_agent_channel_handshake_rules_close_and_reopen(self):
        server = self.server

        def received(pred):
            return server.wait_for(lambda e: e.get("event") == "dvc" and e.get("what") == "received" and
                                   "message" in e and pred(e["message"]))

        rules = [
            {"command": "status", "data": {"ok": 1}, "times": 1},
            {"command": "snapshot", "delay_ms": 300, "data": {"tree": []}},
            {"command": "click", "action": "ignore"},
            {"command": "get", "success": False, "error": {"code": "command_failed", "message": "nope"}},
            {"command": "window", "action": "reopen", "reopen_delay_ms": 50},
        ]
        self.assertTrue(server.command("agent_script", rules=rules)["ok"])
        self.assertFalse(server.command("agent_script", rules=[{"action": "explode"}])["ok"])
        self.assertFalse(server.command("dvc_send", text="x")["ok"])  # not open yet

        self.assertTrue(server.command("dvc_open")["ok"])
        server.wait_event("dvc", what="opened")
        hs = received(lambda m: m.get("type") == "handshake")
        self.assertEqual(hs["message"]["version"], "1.1.0")
        self.assertEqual(len(hs["message"]["capabilities"]), 16)

        def request(ident, command):
            msg = {"type": "request", "id": ident, "command": command, "params": {}}
            self.assertTrue(server.command("dvc_send", message=msg)["ok"])
            return server.wait_for(lambda e: e.get("event") == "dvc" and e.get("what") == "request" and
                                   e["id"] == ident)

        cases = [
            ("r1", "status", "reply", {"type": "response", "id": "r1", "success": True, "data": {"ok": 1}}),
            ("r2", "status", "reply", {"type": "response", "id": "r2", "success": False,
                                       "error": {"code": "command_failed",
                                                 "message": "No fixture answer for command: status"}}),
            ("r3", "screenshot", "reply", {"type": "response", "id": "r3", "success": False,
                                           "error": {"code": "command_failed",
                                                     "message": "Unknown command: screenshot"}}),
            ("r4", "get", "reply", {"type": "response", "id": "r4", "success": False,
                                    "error": {"code": "command_failed", "message": "nope"}}),
            ("r5", "snapshot", "reply", {"type": "response", "id": "r5", "success": True, "data": {"tree": []}}),
        ]
        for ident, command, action, expected in cases:
            with self.subTest(request=ident):
                ev = request(ident, command)
                self.assertEqual(ev["action"], action)
                got = received(lambda m, i=ident: m.get("type") == "response" and m.get("id") == i)
                self.assertEqual(got["message"], expected)
        delayed = request("r6", "snapshot")
        self.assertEqual(delayed["delay_ms"], 300)
        got = received(lambda m: m.get("type") == "response" and m.get("id") == "r6")
        self.assertGreaterEqual(got["t"] - delayed["t"], 250)

        # Large messages are fragmented on the wire and arrive whole, both ways.
        big = "x" * 100000
        self.assertTrue(server.command("agent_script", append=True,
                                       rules=[{"command": "run", "data": {"out": big}}])["ok"])
        request("r9", "run")
        got = received(lambda m: m.get("type") == "response" and m.get("id") == "r9")
        self.assertEqual(len(got["message"]["data"]["out"]), len(big))

        ignored = request("r7", "click")
        self.assertEqual(ignored["action"], "ignore")

        # A malformed message is logged with its parse error.
        self.assertTrue(server.command("dvc_send", text="{not json")["ok"])
        bad = server.wait_for(lambda e: e.get("event") == "dvc" and e.get("what") == "received" and
                              "parse_error" in e)
        self.assertEqual(bad["text"], "{not json")

        reopen = request("r8", "window")
        self.assertEqual(reopen["action"], "reopen")
        server.wait_event("dvc", what="closed", by="agent")
        server.wait_event("dvc", what="opened")
        received(lambda m: m.get("type") == "handshake")
        status = server.command("dvc_status")
        self.assertTrue(status["open"])

        self.assertTrue(server.command("dvc_close")["ok"])
        server.wait_event("dvc", what="closed", by="agent")
        self.assertFalse(server.command("dvc_close")["ok"])
        self.assertFalse(any(e.get("what") == "received" and e.get("message", {}).get("id") == "r7" and
                             e["message"].get("type") == "response"
                             for e in server.seen if e.get("event") == "dvc"))


if __name__ == "__main__":
    unittest.main()
