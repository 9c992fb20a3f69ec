"""`scripts/run.sh --no-build` on the built tree: what each step shows, and that it leaves nothing behind."""

import os
import re
import signal
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.environ.get("GLASSHAND_TEST_PEERLIB_DIR", ""))
import peerlib as P  # noqa: E402

RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "run.sh")
BUILD = os.environ.get("GLASSHAND_BUILD_DIR", "")


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


class Demo(unittest.TestCase):
    def setUp(self):
        if not BUILD:
            self.skipTest("GLASSHAND_BUILD_DIR not set")
        self.tmp = P.TempDir()
        self.addCleanup(self.tmp.cleanup)
        # The script's own temporary files go here: the folder must be empty again afterwards.
        self.scratch = os.path.join(self.tmp.path, "scratch")
        os.mkdir(self.scratch)
        self.shot = os.path.join(self.tmp.path, "demo.png")

    def start(self):
        env = dict(os.environ, GLASSHAND_BUILD_DIR=BUILD, TMPDIR=self.scratch)
        proc = subprocess.Popen(["bash", RUN, "--no-build", self.shot], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                                cwd=self.tmp.path, start_new_session=True)
        self.addCleanup(self.kill_group, proc)
        return proc

    def kill_group(self, proc):
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        for stream in (proc.stdout, proc.stderr):
            stream.close()

    def read_until(self, proc, prefix, lines):
        """Reads the script's output up to and including the line that starts with prefix."""
        for line in proc.stdout:
            lines.append(line)
            if line.startswith(prefix):
                return
        self.fail("no line starting with %r in:\n%s%s" % (prefix, "".join(lines), proc.stderr.read()))

    def daemons(self, session):
        """Processes that are the session's daemon."""
        found = []
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    cmdline = f.read().split(b"\0")
            except (OSError, ValueError):
                continue
            if cmdline[1:5] == [b"--session", session.encode(), b"session", b"daemon"] and P.process_alive(int(entry)):
                found.append(int(entry))
        return found

    def assert_nothing_left(self, out, started):
        """Nothing the script started is left: processes, session, files."""
        session = re.search(r"\(session (\S+),", out).group(1)
        self.assertTrue(P.wait_until(lambda: not any(P.process_alive(p) for p in started), timeout=30),
                        [p for p in started if P.process_alive(p)])
        self.assertTrue(P.wait_until(lambda: not self.daemons(session), timeout=30), self.daemons(session))
        self.assertFalse(os.path.exists("/tmp/glasshand/" + session))
        self.assertEqual(os.listdir(self.scratch), [])

    def test_shows_what_each_step_found_and_leaves_nothing_behind(self):
        proc = self.start()
        lines = []
        self.read_until(proc, "run: glasshand keyboard press", lines)
        started = P.descendants(proc.pid)
        # Xvfb, the shadow server, xterm and xmessage at least.
        self.assertGreaterEqual(len(started), 4)
        self.assertEqual(len(self.daemons(re.search(r"\(session (\S+),", "".join(lines)).group(1))), 1)
        lines += proc.stdout.readlines()
        err = proc.stderr.read()
        self.assertEqual(proc.wait(timeout=120), 0, "".join(lines) + err)
        out = "".join(lines)

        # The terminal's text, found by OCR inside the terminal window (top left of the desktop).
        match = re.search(r"'([^']*)' at \((\d+), (\d+)\) size (\d+)x(\d+) - center: \((\d+), (\d+)\)", out)
        self.assertIsNotNone(match, out)
        self.assertIn("click here", match.group(1).lower())
        cx, cy = int(match.group(6)), int(match.group(7))
        self.assertLess(cx, 484)
        self.assertLess(cy, 40)
        self.assertIn("glasshand mouse move/click %d %d" % (cx, cy), out)
        # The keys, as the terminal's reader received them after the click.
        self.assertIn("the terminal read back: hello from glasshand\n", out)
        # The mapped folder, listed by the session.
        self.assertRegex(out, re.compile(r"^    demo: /\S*/glasshand-demo\.\w+/shared$", re.M))
        # The screenshot, taken after the input.
        self.assertIn("Screenshot saved to %s (1024x768" % self.shot, out)
        self.assertEqual(png_size(self.shot), (1024, 768))
        self.assertRegex(out, r"run: done in \d+ ms; screenshot saved to " + re.escape(self.shot))

        self.assert_nothing_left(out, started)

    def test_a_run_cut_short_stops_everything_it_started(self):
        def kill_the_rdp_server(proc):
            # Before the connect: the connect fails, and its session's daemon stays until ended.
            for pid in P.descendants(proc.pid):
                try:
                    with open("/proc/%d/comm" % pid) as f:
                        name = f.read()
                except OSError:
                    continue  # a short-lived helper that has ended since
                if name.startswith("freerdp-shadow"):
                    os.kill(pid, signal.SIGKILL)
                    return
            self.fail("no shadow server below the script")

        cases = [("run: X desktop", kill_the_rdp_server),
                 ("run: glasshand locate", lambda proc: proc.send_signal(signal.SIGTERM))]
        for line, cut in cases:
            with self.subTest(at=line):
                proc = self.start()
                lines = []
                self.read_until(proc, line, lines)
                started = P.descendants(proc.pid)
                cut(proc)
                lines += proc.stdout.readlines()
                err = proc.stderr.read()
                self.assertEqual(proc.wait(timeout=120), 1, "".join(lines) + err)
                self.assert_nothing_left("".join(lines), started)
                self.assertFalse(os.path.exists(self.shot))

if __name__ == "__main__":
    unittest.main()
