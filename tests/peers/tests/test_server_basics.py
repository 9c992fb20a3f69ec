"""The test RDP server: listening, TLS/NLA logon, desktop, input log, control channel, stop."""

import json
import os
import subprocess
import time
import unittest

import peerlib as P

SERVER = os.environ.get("GLASSHAND_TEST_RDP_SERVER", "")
PROBE = os.environ.get("GLASSHAND_TEST_RDP_PROBE", "")


def pattern(x, y):
    return [x & 255, y & 255, ((x >> 8) * 64 + (y >> 8) * 16 + 8) & 255]


class ServerBasics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not SERVER:
            raise unittest.SkipTest("GLASSHAND_TEST_RDP_SERVER not set")
        cls.tmp = P.TempDir()
        cls.cert, cls.key, cls.sam = P.make_credentials(cls.tmp.path)
        cls.xvfb = P.Xvfb()

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.stop()
        cls.tmp.cleanup()

    def start_server(self, *extra):
        server = P.TestServer(SERVER, self.cert, self.key, self.sam, *extra)
        self.addCleanup(server.stop)
        return server

    def start_client(self, server, sec="tls", *extra, password=P.PASSWORD):
        client = P.start_xfreerdp(self.xvfb, server.port, P.USER, password, sec, self.tmp.path, *extra)
        self.addCleanup(P.stop_process, client)
        return client

    def test_listens_on_loopback_only_and_reports_its_port(self):
        server = self.start_server()
        self.assertEqual(server.host, "127.0.0.1")
        self.assertGreater(server.port, 0)
        addrs = P.listening_addresses(server.proc.pid)
        self.assertEqual(addrs, ["127.0.0.1:%d" % server.port])

    def test_auth_only_accepts_right_password_and_refuses_wrong_one(self):
        server = self.start_server()
        cases = [
            ("tls", P.PASSWORD, True),
            ("nla", P.PASSWORD, True),
            ("nla", "wrong-password", False),
        ]
        for sec, password, ok in cases:
            with self.subTest(sec=sec, ok=ok):
                rc = P.auth_only(self.xvfb, server.port, P.USER, password, sec, self.tmp.path)
                self.assertEqual(rc == 0, ok, "xfreerdp +auth-only exit status %d" % rc)
                # The server saw (or refused) the logon itself.
                if ok:
                    ev = server.wait_event("auth", ok=True, security=sec)
                    self.assertEqual(ev["user"], P.USER)

    def test_tls_logon_with_wrong_password_is_refused(self):
        # Over TLS the password travels in the client info after the handshake, so +auth-only cannot
        # see a refusal; a full connection shows it.
        server = self.start_server("--security", "tls")
        client = self.start_client(server, "tls", password="wrong-password")
        ev = server.wait_event("auth")
        self.assertFalse(ev["ok"])
        self.assertEqual(ev["security"], "tls")
        client.wait(timeout=60)
        self.assertNotEqual(client.returncode, 0)
        server.wait_event("disconnected", was_active=False)

    def test_security_modes_restrict_the_protocol(self):
        cases = [("tls", "nla"), ("nla", "tls")]
        for mode, other in cases:
            with self.subTest(mode=mode):
                server = self.start_server("--security", mode)
                rc = P.auth_only(self.xvfb, server.port, P.USER, P.PASSWORD, other, self.tmp.path)
                self.assertNotEqual(rc, 0)
                server.stop()

    def test_desktop_size_can_differ_from_the_request_and_input_is_logged(self):
        server = self.start_server("--size", "800x600")
        self.start_client(server, "nla", "/size:1024x768")
        caps = server.wait_event("capabilities")
        self.assertEqual((caps["requested_width"], caps["requested_height"]), (1024, 768))
        act = server.wait_event("activated")
        self.assertEqual((act["width"], act["height"]), (800, 600))
        self.assertTrue(act["unicode_input"])

        info = server.command("info")
        self.assertTrue(info["ok"])
        self.assertEqual((info["width"], info["height"]), (800, 600))

        # The deterministic pattern, then a filled rectangle, then the pattern again.
        cases = [
            ("pixel", dict(x=300, y=200), [300 & 255, 200 & 255, (1 * 64 + 0 * 16 + 8) & 255]),
        ]
        for cmd, args, rgb in cases:
            self.assertEqual(server.command(cmd, **args)["rgb"], rgb)
        self.assertTrue(server.command("fill", x=10, y=20, w=30, h=40, rgb="#ff8000")["ok"])
        self.assertEqual(server.command("pixel", x=39, y=59)["rgb"], [255, 128, 0])
        self.assertEqual(server.command("pixel", x=40, y=59)["rgb"], [40, 59, 8])
        self.assertTrue(server.command("fill", x=10, y=20, w=30, h=40, rgb="pattern")["ok"])
        self.assertEqual(server.command("pixel", x=39, y=59)["rgb"], [39, 59, 8])
        self.assertTrue(server.command("repaint")["ok"])
        bad = [
            ("fill", dict(x=790, y=0, w=20, h=10, rgb="#000000")),
            ("fill", dict(x=0, y=0, w=10, h=10, rgb="red")),
            ("repaint", dict(x=-1)),
            ("pixel", dict(x=800, y=0)),
            ("nonsense", {}),
        ]
        for cmd, args in bad:
            with self.subTest(cmd=cmd, args=args):
                reply = server.command(cmd, **args)
                self.assertFalse(reply["ok"])
                self.assertIn("error", reply)

        # Input from the X side reaches the server as RDP input events. The client window sits at
        # the top left of the X screen (no window manager), so X and desktop coordinates agree.
        env = self.xvfb.env()
        subprocess.run(["xdotool", "mousemove", "120", "130"], env=env, check=True)
        ev = server.wait_for(lambda e: e.get("kind") == "mouse" and e.get("x") == 120 and e.get("y") == 130)
        self.assertEqual(ev["flags"] & 0x0800, 0x0800)  # PTR_FLAGS_MOVE
        self.assertIsInstance(ev["t"], float)
        subprocess.run(["xdotool", "click", "1"], env=env, check=True)
        down = server.wait_for(lambda e: e.get("kind") == "mouse" and e["flags"] == 0x9000)
        up = server.wait_for(lambda e: e.get("kind") == "mouse" and e["flags"] == 0x1000)
        self.assertLessEqual(down["t"], up["t"])
        subprocess.run(["xdotool", "click", "4"], env=env, check=True)
        wheel = server.wait_for(lambda e: e.get("kind") == "mouse" and "wheel" in e)
        self.assertGreater(wheel["wheel"], 0)
        self.assertFalse(wheel["horizontal"])
        subprocess.run(["xdotool", "click", "5"], env=env, check=True)
        wheel = server.wait_for(lambda e: e.get("kind") == "mouse" and "wheel" in e)
        self.assertLess(wheel["wheel"], 0)
        subprocess.run(["xdotool", "key", "a"], env=env, check=True)
        down = server.wait_for(lambda e: e.get("kind") == "key" and e["scancode"] == 0x1E and not e["release"])
        up = server.wait_for(lambda e: e.get("kind") == "key" and e["scancode"] == 0x1E and e["release"])
        self.assertEqual(up["flags"] & 0x8000, 0x8000)
        self.assertLessEqual(down["t"], up["t"])

        self.assertTrue(server.command("disconnect")["ok"])
        server.wait_event("disconnected", was_active=True)

    def test_client_sees_the_desktop_and_unicode_input_is_advertised(self):
        if not PROBE:
            self.skipTest("GLASSHAND_TEST_RDP_PROBE not set")
        server = self.start_server("--size", "640x480")
        for sec in ("tls", "nla"):
            with self.subTest(sec=sec):
                probe = P.Probe(PROBE, server.port, sec, 1024, 768)
                self.addCleanup(probe.stop)
                ready = probe.next()
                self.assertEqual(ready["event"], "ready", ready)
                self.assertEqual((ready["width"], ready["height"]), (640, 480))
                session = server.wait_event("activated")["session"]
                # "ready" comes with the first graphics; the rest of the first frame may still be on its way.
                for x, y in [(0, 0), (300, 200), (256, 256), (639, 479)]:
                    self.assertTrue(P.wait_until(lambda: probe.command("pixel", x=x, y=y)["rgb"] == pattern(x, y)),
                                    (x, y, probe.command("pixel", x=x, y=y)["rgb"]))
                self.assertTrue(server.command("fill", session=session, x=5, y=6, w=10, h=10, rgb="#123456")["ok"])
                self.assertTrue(P.wait_until(lambda: probe.command("pixel", x=14, y=15)["rgb"] == [0x12, 0x34, 0x56]))
                self.assertEqual(probe.command("pixel", x=15, y=15)["rgb"], pattern(15, 15))

                # FreeRDP clients drop Unicode events unless the server advertises Unicode input.
                probe.command("unicode", unit=0xE9)
                mine = lambda e, kind: e.get("kind") == kind and e["session"] == session  # noqa: E731
                down = server.wait_for(lambda e: mine(e, "unicode") and not e["release"])
                up = server.wait_for(lambda e: mine(e, "unicode") and e["release"])
                self.assertEqual((down["unit"], up["unit"]), (0xE9, 0xE9))
                self.assertEqual(up["flags"], 0x8000)
                probe.command("key", scancode=0x1C)
                down = server.wait_for(lambda e: mine(e, "key") and e["scancode"] == 0x1C)
                up = server.wait_for(lambda e: mine(e, "key") and e["scancode"] == 0x1C)
                self.assertEqual((down["release"], up["release"]), (False, True))
                probe.stop()
                server.wait_event("disconnected", session=session)

    def test_unicode_input_can_be_left_unannounced(self):
        # Like FreeRDP's shadow server: a client then sends no Unicode events, only scancodes.
        if not PROBE:
            self.skipTest("GLASSHAND_TEST_RDP_PROBE not set")
        server = self.start_server("--unicode-input", "off")
        probe = P.Probe(PROBE, server.port, "nla", 800, 600)
        self.addCleanup(probe.stop)
        self.assertEqual(probe.next()["event"], "ready")
        self.assertFalse(server.wait_event("activated")["unicode_input"])
        probe.command("unicode", unit=0xE9)
        probe.command("key", scancode=0x1C)
        # Input arrives in order: the key's release comes after anything sent before it.
        server.wait_for(lambda e: e.get("kind") == "key" and e["release"])
        self.assertEqual([e for e in server.seen if e.get("kind") == "unicode"], [])

    def test_agent_channel_with_a_listening_client(self):
        if not PROBE:
            self.skipTest("GLASSHAND_TEST_RDP_PROBE not set")
        server = self.start_server()
        probe = P.Probe(PROBE, server.port, "nla", 800, 600, dvc="Glasshand::Automation")
        self.addCleanup(probe.stop)
        self.assertEqual(probe.next()["event"], "ready")
        server.wait_event("activated")
        self.assertTrue(server.command("agent_script", rules=[{"command": "status", "data": {"state": "ok"}}])["ok"])

        for round_ in ("first open", "reopen"):
            with self.subTest(round=round_):
                self.assertTrue(server.command("dvc_open")["ok"])
                server.wait_event("dvc", what="opened")
                probe.wait_event("dvc_open")
                hs = json.loads(probe.wait_event("dvc_data")["text"])
                self.assertEqual(hs["type"], "handshake")
                self.assertEqual(hs["version"], "1.1.0")

                request = {"type": "request", "id": "abc12345", "command": "status", "params": {}}
                cases = [
                    (json.dumps(request), {"type": "response", "id": "abc12345", "success": True,
                                           "data": {"state": "ok"}}),
                    ("\ufeff" + json.dumps(dict(request, id="bom00001")),
                     {"type": "response", "id": "bom00001", "success": True, "data": {"state": "ok"}}),
                ]
                for text, expected in cases:
                    self.assertTrue(probe.command("dvc_send", text=text)["ok"])
                    self.assertEqual(json.loads(probe.wait_event("dvc_data")["text"]), expected)
                    got = server.wait_for(lambda e: e.get("what") == "received" and "message" in e)
                    self.assertEqual(got["message"]["id"], expected["id"])

                # The client closes the channel; the agent notices.
                self.assertTrue(probe.command("dvc_close")["ok"])
                closed = server.wait_event("dvc", what="closed")
                self.assertEqual(closed["by"], "client")
                probe.wait_event("dvc_closed")
                self.assertFalse(server.command("dvc_status")["open"])

    def test_commands_without_session_and_bad_lines_get_error_replies(self):
        server = self.start_server()
        reply = server.command("repaint")
        self.assertFalse(reply["ok"])
        self.assertEqual(reply["error"], "no active session")
        self.assertTrue(server.command("ping")["ok"])
        server.proc.stdin.write("this is not json\n")
        server.proc.stdin.flush()
        bad = server.wait_for(lambda e: "reply" in e and e["reply"] is None)
        self.assertFalse(bad["ok"])
        self.assertIn("invalid JSON", bad["error"])

    def test_quit_and_end_of_input_stop_the_server_with_its_sessions(self):
        for how in ("quit", "eof", "sigterm"):
            with self.subTest(how=how):
                server = P.TestServer(SERVER, self.cert, self.key, self.sam)
                client = self.start_client(server, "nla")
                server.wait_event("activated")
                pid = server.proc.pid
                if how == "quit":
                    self.assertTrue(server.command("quit")["ok"])
                elif how == "eof":
                    server.proc.stdin.close()
                else:
                    server.proc.terminate()
                self.assertEqual(server.proc.wait(timeout=60), 0)
                server.wait_event("stopped")
                self.assertFalse(P.process_alive(pid))
                self.assertEqual(P.listening_addresses(pid), [])
                client.wait(timeout=60)

    def test_bad_arguments_are_refused(self):
        cases = [
            [],
            ["--cert", self.cert, "--key", self.key],
            ["--cert", self.cert, "--key", self.key, "--sam", self.sam, "--size", "10x10"],
            ["--cert", self.cert, "--key", self.key, "--sam", self.sam, "--security", "rdp"],
            ["--cert", self.cert, "--key", self.key, "--sam", self.sam, "--unicode-input", "yes"],
            ["--cert", self.cert, "--key", self.key, "--sam", "/nonexistent/sam"],
        ]
        for args in cases:
            with self.subTest(args=args):
                proc = subprocess.run([SERVER, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=30)
                self.assertEqual(proc.returncode, 2)
                self.assertEqual(proc.stdout, b"")


if __name__ == "__main__":
    unittest.main()
