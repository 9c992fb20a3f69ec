"""Drives served through FreeRDP's rdpdr channel and the backend's device adapter, driven from the
project's test RDP server: the drive announce, a file round trip, a filtered listing, an escape,
a read-only drive, and requests that get no reply or an immediate one."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SERVER = os.environ.get("GLASSHAND_TEST_RDP_SERVER", "")
CLIENT = os.environ.get("GLASSHAND_TEST_DRIVE_CLIENT", "")
PEERLIB = os.environ.get("GLASSHAND_TEST_PEERLIB_DIR", "")
if PEERLIB:
    sys.path.insert(0, PEERLIB)

ACCESS_DENIED = 0xC0000022
READ_ACCESS = 0x00120089  # FILE_GENERIC_READ: what a read-only drive opens for
NO_MORE_FILES = 0x80000006


@unittest.skipUnless(SERVER and CLIENT and PEERLIB, "test RDP server or drive client not built")
class DrivesOverRdp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import peerlib as P

        cls.work = tempfile.mkdtemp(prefix="glasshand-drive-peer-")
        cls.share = os.path.join(cls.work, "share")
        cls.agent = os.path.join(cls.work, "agent")
        cls.outside = os.path.join(cls.work, "outside")
        for d in (os.path.join(cls.share, "sub"), cls.agent, cls.outside):
            os.makedirs(d)
        for name in ("a.txt", "b.TXT", "c.log"):
            with open(os.path.join(cls.agent, name), "w") as f:
                f.write(name)
        with open(os.path.join(cls.outside, "canary"), "w") as f:
            f.write("canary")
        os.symlink("../outside", os.path.join(cls.share, "out"))
        cert, key, sam = P.make_credentials(cls.work)
        cls.srv = P.TestServer(SERVER, cert, key, sam, "--security", "tls")
        cls.client = subprocess.Popen(
            [CLIENT, str(cls.srv.port), P.USER, cls.share, "share", cls.agent, "agent-automation:ro"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        cls.client.stdin.write(P.PASSWORD + "\n")
        cls.client.stdin.flush()
        line = cls.client.stdout.readline()
        if '"ready"' not in line:
            cls.tearDownClass()
            raise RuntimeError("the drive client did not connect: " + line)
        cls.announce = cls.srv.wait_for(
            lambda e: e.get("event") == "rdpdr" and e.get("what") == "device_announce" and e.get("devices"),
            timeout=30, what="the drive announce")

    @classmethod
    def tearDownClass(cls):
        if cls.client.stdin:
            cls.client.stdin.close()
        try:
            cls.client.wait(timeout=30)
        except subprocess.TimeoutExpired:
            cls.client.kill()
            cls.client.wait()
        cls.srv.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def irp(self, cmd, **args):
        completion = self.srv.command(cmd, **args)["completion_id"]
        return self.srv.wait_for(
            lambda e: e.get("event") == "rdpdr_reply" and e.get("completion_id") == completion,
            timeout=20, what=cmd + " reply")

    def test_announce_names_each_drive_once(self):
        devices = [(d["device_id"], d["type"], d["name"], d["dos_name"], d["data_hex"])
                   for d in self.announce["devices"]]
        self.assertEqual(devices, [
            (1, 8, "share", "share", b"share\0".hex()),
            (2, 8, "agent-automation", "agent-au", b"agent-automation\0".hex()),
        ])

    def test_file_round_trip_and_rename(self):
        r = self.irp("rdpdr_create", device_id=1, path="\\round.txt", disposition=5)  # FILE_OVERWRITE_IF
        self.assertEqual((r["status_code"], r["information"]), (0, 3))  # FILE_OVERWRITTEN, from the disposition
        fid = r["file_id"]
        self.assertEqual(self.irp("rdpdr_write", device_id=1, file_id=fid, offset=0, text="over rdp")["length"], 8)
        r = self.irp("rdpdr_read", device_id=1, file_id=fid, length=100, offset=5)
        self.assertEqual(bytes.fromhex(r["data_hex"]), b"rdp")
        r = self.irp("rdpdr_query_info", device_id=1, file_id=fid, **{"class": 5})
        self.assertEqual((r["info"]["end_of_file"], r["info"]["directory"]), (8, 0))
        r = self.irp("rdpdr_set_info", device_id=1, file_id=fid, file_name="\\sub\\moved.txt", **{"class": 10})
        self.assertEqual(r["status_code"], 0)
        self.assertEqual(self.irp("rdpdr_close", device_id=1, file_id=fid)["status_code"], 0)
        with open(os.path.join(self.share, "sub", "moved.txt")) as f:
            self.assertEqual(f.read(), "over rdp")
        self.assertFalse(os.path.exists(os.path.join(self.share, "round.txt")))

    def test_filtered_listing_on_the_second_drive(self):
        r = self.irp("rdpdr_create", device_id=2, path="", disposition=1, options=1, desired_access=READ_ACCESS)
        fid = r["file_id"]
        names = []
        reply = self.irp("rdpdr_query_dir", device_id=2, file_id=fid, path="\\*.txt")
        while reply["status_code"] == 0:
            names.append(reply["info"]["file_name"])
            reply = self.irp("rdpdr_query_dir", device_id=2, file_id=fid, initial=0)
        self.assertEqual(reply["status_code"], NO_MORE_FILES)
        self.assertEqual(sorted(names), ["a.txt", "b.TXT"])
        self.irp("rdpdr_close", device_id=2, file_id=fid)

    def test_the_read_only_drive_serves_reads_and_denies_changes(self):
        r = self.irp("rdpdr_create", device_id=2, path="\\a.txt", disposition=1)  # FILE_OPEN for writing
        self.assertEqual(r["status_code"], ACCESS_DENIED)
        r = self.irp("rdpdr_create", device_id=2, path="\\a.txt", disposition=1, desired_access=READ_ACCESS)
        self.assertEqual((r["status_code"], r["information"]), (0, 0))
        fid = r["file_id"]
        r = self.irp("rdpdr_read", device_id=2, file_id=fid, length=100, offset=0)
        self.assertEqual(bytes.fromhex(r["data_hex"]), b"a.txt")
        self.assertEqual(self.irp("rdpdr_write", device_id=2, file_id=fid, offset=0, text="x")["status_code"],
                         ACCESS_DENIED)
        r = self.irp("rdpdr_set_info", device_id=2, file_id=fid, file_name="\\moved.txt", **{"class": 10})
        self.assertEqual(r["status_code"], ACCESS_DENIED)
        self.assertEqual(self.irp("rdpdr_close", device_id=2, file_id=fid)["status_code"], 0)
        for disposition in (0, 2, 3, 5):  # supersede, create, open_if, overwrite_if
            r = self.irp("rdpdr_create", device_id=2, path="\\new.txt", disposition=disposition)
            self.assertEqual(r["status_code"], ACCESS_DENIED)
        self.assertEqual(sorted(os.listdir(self.agent)), ["a.txt", "b.TXT", "c.log"])
        with open(os.path.join(self.agent, "a.txt")) as f:
            self.assertEqual(f.read(), "a.txt")

    def test_links_out_of_the_drive_are_denied(self):
        for disposition in (1, 5):
            r = self.irp("rdpdr_create", device_id=1, path="\\out\\canary", disposition=disposition)
            self.assertEqual(r["status_code"], ACCESS_DENIED)
        with open(os.path.join(self.outside, "canary")) as f:
            self.assertEqual(f.read(), "canary")

    def test_change_notification_stays_pending_and_locks_are_granted(self):
        r = self.irp("rdpdr_create", device_id=1, path="", disposition=1, options=1)
        fid = r["file_id"]
        notify = self.srv.command("rdpdr_notify_change", device_id=1, file_id=fid)["completion_id"]
        # Requests are answered in order: the lock's reply comes after any reply to the notification.
        lock = self.irp("rdpdr_lock", device_id=1, file_id=fid)
        self.assertEqual(lock["status_code"], 0)
        self.assertFalse([e for e in self.srv.seen
                          if e.get("event") == "rdpdr_reply" and e.get("completion_id") == notify])
        self.assertEqual(self.irp("rdpdr_close", device_id=1, file_id=fid)["status_code"], 0)


if __name__ == "__main__":
    unittest.main()
