"""The real X desktop over RDP (shadow-desktop.sh): start, logon, known text on screen, clean stop."""

import json
import os
import signal
import subprocess
import time
import unittest

import peerlib as P

SCRIPT = os.environ.get("GLASSHAND_TEST_SHADOW_DESKTOP", "")
PROBE = os.environ.get("GLASSHAND_TEST_RDP_PROBE", "")
TEXT = "Glasshand known text 0123456789"


def magick(*args):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)


def crop_differs(a, b, geom):
    """Number of pixels that differ between the same crop of two images (ImageMagick compare)."""
    crop = "%dx%d+%d+%d" % (geom["w"], geom["h"], geom["x"], geom["y"])
    res = magick("compare", "-metric", "AE", a + "[" + crop + "]", b + "[" + crop + "]", "null:")
    return int(float(res.stderr.split()[0]))


def dark_fraction(image, geom):
    crop = "%dx%d+%d+%d" % (geom["w"], geom["h"], geom["x"], geom["y"])
    res = magick("convert", image + "[" + crop + "]", "-colorspace", "gray", "-threshold", "50%",
                 "-format", "%[fx:1-mean]", "info:")
    return float(res.stdout)


class ShadowDesktop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not SCRIPT:
            raise unittest.SkipTest("GLASSHAND_TEST_SHADOW_DESKTOP not set")
        cls.tmp = P.TempDir()
        cls.password_file = os.path.join(cls.tmp.path, "password")
        with open(cls.password_file, "w") as f:
            f.write(P.PASSWORD)
        os.chmod(cls.password_file, 0o600)
        cls.client_x = P.Xvfb()

    @classmethod
    def tearDownClass(cls):
        cls.client_x.stop()
        cls.tmp.cleanup()

    def start(self, *args):
        proc = subprocess.Popen(["bash", SCRIPT, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        line = proc.stdout.readline()
        if not line:
            proc.wait(timeout=60)
            err = proc.stderr.read()
            for stream in (proc.stdin, proc.stdout, proc.stderr):
                stream.close()
            self.fail("script ended early: " + err)
        ready = json.loads(line)
        self.assertEqual(ready["event"], "ready")
        self.addCleanup(self.stop, proc)
        return proc, ready

    def stop(self, proc, how="stdin"):
        if proc.poll() is not None:
            return
        if how == "stdin":
            proc.stdin.write("stop\n")
            proc.stdin.flush()
        else:
            proc.send_signal(how)
        proc.wait(timeout=60)
        last = proc.stdout.readline()
        for stream in (proc.stdin, proc.stdout, proc.stderr):
            stream.close()
        self.assertEqual(json.loads(last)["event"], "stopped")

    def auth_only(self, ready, password, sec):
        return P.auth_only(self.client_x, ready["port"], P.USER, password, sec, self.tmp.path)

    def test_nla_desktop_shows_text_and_stops_cleanly(self):
        proc, ready = self.start("--security", "nla", "--user", P.USER, "--password-file", self.password_file)
        self.assertEqual(ready["security"], "nla")
        self.assertEqual(ready["host"], "127.0.0.1")
        self.assertEqual(ready["text"], TEXT)
        self.assertTrue(ready["display"].startswith(":"))
        self.assertEqual(P.listening_addresses(ready["shadow_pid"]), ["127.0.0.1:%d" % ready["port"]])

        for password, ok in [(P.PASSWORD, True), ("wrong-password", False)]:
            with self.subTest(password_ok=ok):
                rc = self.auth_only(ready, password, "nla")
                self.assertEqual(rc == 0, ok, "xfreerdp +auth-only exit status %d" % rc)

        # The known text: the desktop region of the text window equals a reference rendering of the
        # same window on a separate X server, and holds dark text on a light ground.
        shot = os.path.join(self.tmp.path, "shadow.png")
        env = dict(os.environ, DISPLAY=ready["display"])
        subprocess.run(["import", "-window", "root", shot], env=env, check=True, timeout=60)
        ref_x = P.Xvfb()
        try:
            ref_env = ref_x.env()
            ref = subprocess.Popen(["xmessage", "-geometry", "+420+420", "-title", "reference", "-buttons", "",
                                    TEXT], env=ref_env)
            try:
                self.assertTrue(P.wait_until(lambda: subprocess.run(
                    ["xwininfo", "-name", "reference"], env=ref_env, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL).returncode == 0))
                time.sleep(0.5)  # first exposure
                ref_shot = os.path.join(self.tmp.path, "ref.png")
                subprocess.run(["import", "-window", "root", ref_shot], env=ref_env, check=True, timeout=60)
                other = subprocess.Popen(["xmessage", "-geometry", "+420+420", "-title", "other", "-buttons", "",
                                          TEXT.replace("known", "other")], env=ref_env)
                try:
                    self.assertTrue(P.wait_until(lambda: subprocess.run(
                        ["xwininfo", "-name", "other"], env=ref_env, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL).returncode == 0))
                    time.sleep(0.5)
                    other_shot = os.path.join(self.tmp.path, "other.png")
                    subprocess.run(["import", "-window", "root", other_shot], env=ref_env, check=True, timeout=60)
                finally:
                    P.stop_process(other)
            finally:
                P.stop_process(ref)
        finally:
            ref_x.stop()
        geom = ready["text_window"]
        self.assertEqual(crop_differs(shot, ref_shot, geom), 0)
        self.assertGreater(crop_differs(other_shot, ref_shot, geom), 0)  # the check tells texts apart
        dark = dark_fraction(shot, geom)
        self.assertGreater(dark, 0.01)
        self.assertLess(dark, 0.5)

        # An RDP client of the shadow server sees the same text (lossless codecs only).
        if PROBE:
            probe = P.Probe(PROBE, ready["port"], "nla", 1024, 768)
            try:
                self.assertEqual(probe.next()["event"], "ready")
                frame = os.path.join(self.tmp.path, "client.ppm")

                def client_shows_text():
                    self.assertTrue(probe.command("save", path=frame)["ok"])
                    return crop_differs(frame, ref_shot, geom) == 0
                self.assertTrue(P.wait_until(client_shows_text, timeout=30, step=0.5))
            finally:
                probe.stop()

        # Everything started by the script goes away on stop.
        kids = P.descendants(proc.pid)
        self.assertTrue({ready["shadow_pid"], ready["xvfb_pid"]} <= set(kids))
        self.stop(proc)
        self.assertTrue(P.wait_until(lambda: not any(P.process_alive(p) for p in kids + [proc.pid])))

    def test_tls_desktop_refuses_a_wrong_password_and_stops_on_signal(self):
        proc, ready = self.start("--security", "tls")
        self.assertEqual(ready["security"], "tls")
        self.assertEqual(P.listening_addresses(ready["shadow_pid"]), ["127.0.0.1:%d" % ready["port"]])
        # +auth-only over TLS ends after the TLS handshake (the password travels later), so it passes.
        self.assertEqual(self.auth_only(ready, P.PASSWORD, "tls"), 0)
        # A full logon with a password the system does not know is refused.
        client = P.start_xfreerdp(self.client_x, ready["port"], "nosuchuser", "wrong-password", "tls",
                                  self.tmp.path)
        try:
            client.wait(timeout=90)
        finally:
            P.stop_process(client)
        self.assertNotEqual(client.returncode, 0)

        kids = P.descendants(proc.pid)
        self.stop(proc, signal.SIGTERM)
        self.assertTrue(P.wait_until(lambda: not any(P.process_alive(p) for p in kids + [proc.pid])))

    def test_typed_file_and_kept_logs(self):
        typed = os.path.join(self.tmp.path, "typed.txt")
        logs = os.path.join(self.tmp.path, "logs", "desktop")  # made by the script
        with open(typed, "w") as f:
            f.write("from an earlier run\n")
        proc, ready = self.start("--user", P.USER, "--password-file", self.password_file,
                                 "--typed-file", typed, "--log-dir", logs, "--terminal-text", "Terminal text here")
        self.assertEqual(os.path.getsize(typed), 0)

        # The terminal shows its text on the first line (right of where the cursor would be without
        # it), and does not pass it to the reader.
        env = dict(os.environ, DISPLAY=ready["display"])
        cat = ready["cat_window"]
        shot = os.path.join(self.tmp.path, "terminal.png")
        first_line = {"x": cat["x"] + 16, "y": cat["y"] + 2, "w": 100, "h": 12}

        def text_shows():
            subprocess.run(["import", "-window", "root", shot], env=env, check=True, timeout=60)
            return dark_fraction(shot, first_line) > 0.05
        self.assertTrue(P.wait_until(text_shows, timeout=10, step=0.2))

        # Keys typed into the xterm (focus follows the pointer) reach the file, a line per Return.
        subprocess.run(["xdotool", "mousemove", str(cat["x"] + cat["w"] // 2), str(cat["y"] + cat["h"] // 2)],
                       env=env, check=True, timeout=60)
        subprocess.run(["xdotool", "type", "--delay", "20", "Hi X"], env=env, check=True, timeout=60)
        subprocess.run(["xdotool", "key", "Return"], env=env, check=True, timeout=60)

        def typed_text():
            with open(typed) as f:
                return f.read()
        self.assertTrue(P.wait_until(lambda: typed_text() == "Hi X\n"), typed_text())

        # A refused logon shows in the shadow server's log, which outlives the script.
        self.assertNotEqual(self.auth_only(ready, "wrong-password", "nla"), 0)
        shadow_log = os.path.join(logs, "shadow.log")
        self.assertTrue(P.wait_until(lambda: os.path.getsize(shadow_log) > 0))
        self.stop(proc)
        self.assertTrue({"xvfb.log", "shadow.log", "xterm.log", "xmessage.log"} <= set(os.listdir(logs)))
        self.assertGreater(os.path.getsize(shadow_log), 0)
        self.assertEqual(typed_text(), "Hi X\n")

    def test_bad_arguments_are_refused(self):
        missing_dir = os.path.join(self.tmp.path, "no-such-dir", "typed.txt")
        not_a_dir = self.password_file
        cases = [["--security", "rdp"], ["--security", "nla"], ["--size", "huge"], ["--bogus"],
                 ["--security", "tls", "--typed-file", missing_dir], ["--security", "tls", "--typed-file", ""],
                 ["--security", "tls", "--typed-file", self.tmp.path], ["--security", "tls", "--log-dir", not_a_dir],
                 ["--security", "tls", "--log-dir"]]
        for args in cases:
            with self.subTest(args=args):
                res = subprocess.run(["bash", SCRIPT, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(res.returncode, 2)
                self.assertEqual(res.stdout, b"")


if __name__ == "__main__":
    unittest.main()
