"""Helpers for the peer tests: credentials, the test RDP server, Xvfb and xfreerdp."""

import json
import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time

USER = "alice"
PASSWORD = "Corr3ct-Horse"


def make_credentials(directory, user=USER, password=PASSWORD):
    """Creates cert.pem, key.pem (openssl) and sam (winpr-hash) in directory; returns their paths."""
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    sam = os.path.join(directory, "sam")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=localhost"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    out = subprocess.run(["winpr-hash", "-u", user, "-p", password, "-f", "sam"],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    with open(sam, "w") as f:
        f.write(out)
    os.chmod(key, 0o600)
    os.chmod(sam, 0o600)
    return cert, key, sam


class TestServer:
    """The test RDP server as a child process: JSON commands in, JSON lines out."""

    def __init__(self, binary, cert, key, sam, *extra, timeout=30):
        self.proc = subprocess.Popen([binary, "--cert", cert, "--key", key, "--sam", sam, *extra],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.seen = []
        self._next_id = 1
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._errs = []
        threading.Thread(target=self._read_err, daemon=True).start()
        first = self.wait_event("listening", timeout=timeout)
        self.port = first["port"]
        self.host = first["host"]

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            if line:
                self.lines.put(json.loads(line))
        self.lines.put(None)

    def _read_err(self):
        for line in self.proc.stderr:
            self._errs.append(line)

    def stderr_text(self):
        return "".join(self._errs)

    def _next(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no line in time")
        item = self.lines.get(timeout=left)
        if item is None:
            raise EOFError("server output ended")
        self.seen.append(item)
        return item

    def wait_for(self, pred, timeout=30, what="line"):
        """Waits for the first line (already seen lines first) that matches pred; removes it."""
        for i, item in enumerate(self.seen):
            if pred(item):
                del self.seen[i]
                return item
        deadline = time.monotonic() + timeout
        while True:
            try:
                item = self._next(deadline)
            except (TimeoutError, queue.Empty):
                raise TimeoutError("timed out waiting for %s; stderr:\n%s" % (what, self.stderr_text()[-3000:]))
            if pred(item):
                self.seen.remove(item)
                return item

    def wait_event(self, name, timeout=30, **fields):
        def pred(item):
            if item.get("event") != name:
                return False
            return all(item.get(k) == v for k, v in fields.items())
        return self.wait_for(pred, timeout, "event %s %s" % (name, fields))

    def command(self, cmd, timeout=30, **args):
        ident = self._next_id
        self._next_id += 1
        msg = dict(args)
        msg["cmd"] = cmd
        msg["id"] = ident
        self.proc.stdin.write(json.dumps(msg) + "\n")
        self.proc.stdin.flush()
        return self.wait_for(lambda item: item.get("reply") == cmd and item.get("id") == ident,
                             timeout, "reply to %s" % cmd)

    def stop(self, timeout=30):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(json.dumps({"cmd": "quit"}) + "\n")
                self.proc.stdin.flush()
            except (BrokenPipeError, OSError):
                pass
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdin,):
            try:
                stream.close()
            except OSError:
                pass
        return self.proc.returncode


class Probe:
    """The minimal test client: connects, then answers JSON commands with JSON lines."""

    def __init__(self, binary, port, sec, width, height, user=USER, password=PASSWORD, dvc=None):
        args = [binary, "127.0.0.1", str(port), user, sec, str(width), str(height)]
        if dvc:
            args.append(dvc)
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.pending = []
        threading.Thread(target=self._read, daemon=True).start()
        self.proc.stdin.write(password + "\n")
        self.proc.stdin.flush()

    def _read(self):
        for line in self.proc.stdout:
            if line.strip():
                self.lines.put(json.loads(line))
        self.lines.put(None)

    def _take(self, pred, timeout):
        for i, item in enumerate(self.pending):
            if pred(item):
                return self.pending.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("probe: nothing matching in time")
            try:
                item = self.lines.get(timeout=left)
            except queue.Empty:
                raise TimeoutError("probe: nothing matching in time")
            if item is None:
                raise EOFError("probe output ended")
            if pred(item):
                return item
            self.pending.append(item)

    def next(self, timeout=60):
        """The next event line (replies are never events)."""
        return self._take(lambda item: "event" in item, timeout)

    def wait_event(self, name, timeout=60):
        return self._take(lambda item: item.get("event") == name, timeout)

    def command(self, cmd, timeout=60, **args):
        msg = dict(args)
        msg["cmd"] = cmd
        self.proc.stdin.write(json.dumps(msg) + "\n")
        self.proc.stdin.flush()
        return self._take(lambda item: item.get("reply") == cmd, timeout)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write('{"cmd":"quit"}\n')
                self.proc.stdin.flush()
            except (BrokenPipeError, OSError):
                pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass


class Xvfb:
    """A private X server on a display number of its own choosing."""

    def __init__(self, size="1024x768x24", attempts=3):
        for _ in range(attempts):
            self._start(size)
            if wait_until(self._answers, timeout=20, step=0.1):
                return
            self.stop()
        raise RuntimeError("Xvfb did not start a working display")

    def _start(self, size):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", size],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        data = b""
        with os.fdopen(r, "rb") as f:
            while not data.endswith(b"\n"):
                chunk = f.read(1)
                if not chunk:
                    break
                data += chunk
        self.display = ":" + data.decode().strip()

    def _answers(self):
        if self.proc.poll() is not None or self.display == ":":
            return False
        return subprocess.run(["xwininfo", "-root"], env=self.env(), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0

    def env(self):
        e = dict(os.environ)
        e["DISPLAY"] = self.display
        return e

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def xfreerdp_args(port, user, password, sec, *extra, home=None):
    return ["xfreerdp", "/v:127.0.0.1:%d" % port, "/u:" + user, "/p:" + password, "/sec:" + sec,
            "/cert:ignore", *extra]


def auth_only(xvfb, port, user, password, sec, home, timeout=60):
    """Runs xfreerdp +auth-only; returns its exit status."""
    env = xvfb.env()
    env["HOME"] = home
    proc = subprocess.run(xfreerdp_args(port, user, password, sec, "+auth-only"), env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    return proc.returncode


def start_xfreerdp(xvfb, port, user, password, sec, home, *extra):
    env = xvfb.env()
    env["HOME"] = home
    return subprocess.Popen(xfreerdp_args(port, user, password, sec, *extra), env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop_process(proc, timeout=20):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def listening_addresses(pid):
    """The local addresses on which process pid listens (TCP), from ss."""
    out = subprocess.run(["ss", "-Htlnp"], stdout=subprocess.PIPE, text=True, check=True).stdout
    addrs = []
    for line in out.splitlines():
        if "pid=%d," % pid in line:
            addrs.append(line.split()[3])
    return addrs


def process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie counts as gone.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


def descendants(pid):
    """All processes below pid (by parent links in /proc)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(") ", 1)[1].split()[1])
                parents.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    out, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def wait_until(pred, timeout=30, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(step)
    return pred()


class TempDir:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="glasshand-peer-")

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)
