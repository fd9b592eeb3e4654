"""The control socket of the built daemon, and qvcachectl against it, under a temporary root
with the management API stand-in and a content store."""

import errno
import json
import os
import sqlite3
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qvtest.clients import Control, connect_control, http_get  # noqa: E402
from qvtest.daemon import ALL_DAY, Daemon, closed_port, run_tests, wait_until  # noqa: E402
from qvtest.world import WorldCase  # noqa: E402

DAEMON = None
QVCACHECTL = None
CONTROL_GROUP = 4242
NOBODY = 65534


class DaemonCase(WorldCase):
    prefix = "qv-control-"

    def setUp(self):
        super().setUp()
        with open(os.path.join(self.files, "a.bin"), "wb") as f:
            f.write(os.urandom(256 * 1024))
        self.socket_path = self.root.control_socket

    def start_daemon(self, settings, **env):
        self.root.write_settings(settings)
        d = Daemon(DAEMON, self.root, self.world.env(**env)).start()
        self.addCleanup(d.stop)
        connect_control(self.socket_path).close()
        return d

    def connection(self):
        c = Control(self.socket_path)
        self.addCleanup(c.close)
        return c

    def api_saw(self, path, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for r in self.api.requests():
                if r["path"] == path:
                    return r
            time.sleep(0.02)
        self.fail("the API never saw %s: %s" % (path, [r["path"] for r in self.api.requests()]))

    def ctl(self, *args, input_text=""):
        return subprocess.run([QVCACHECTL, "--root", self.root.path] + list(args),
                              input=input_text, capture_output=True, text=True, timeout=60)


class Operations(DaemonCase):
    def test_resync_reports_status_once_and_volume_follows_the_settings(self):
        self.api.add_route("GET", "/caching/items", status=500, body="down",
                           content_type="text/plain")
        d = self.start_daemon({"enable": True, "volume": self.volume, "time": ALL_DAY})
        c = self.connection()
        self.assertEqual(c.call("resync"), {"reply": True})
        self.api_saw("/caching/items")
        # The start-up cycle and the resync each fail and set code 5: both are waited for, so
        # that the second does not set it again after the first was handed out.
        wait_until(lambda: d.output().count("getAvailableItems error") >= 2, "two failed cycles",
                   d, timeout=10, step=0.02)
        # The failed item list sets code 5; it is handed out once, then 0.
        code = wait_until(lambda: c.call("reportStatus")["reply"], "a status code", d,
                          timeout=10, step=0)
        self.assertEqual(code, 5, d.output())
        self.assertEqual(c.call("reportStatus"), {"reply": 0})

        info = c.call("getVolumeInformation")["reply"]
        self.assertEqual(sorted(info), sorted(["name", "path", "availableSpace", "maxSize",
                                               "usedSpace", "remainingSpace", "readablePercent",
                                               "usagePercent"]))
        self.assertEqual(info["name"], "Name")
        self.assertEqual(info["path"], self.volume)
        self.assertGreater(info["maxSize"], 0)
        self.assertTrue(info["readablePercent"].endswith("%"))

        missing = self.root.join("no-such-volume")
        self.root.write_settings({"enable": True, "volume": missing, "time": ALL_DAY})
        info = c.call("getVolumeInformation")["reply"]
        self.assertEqual(info["path"], missing)
        # Nothing to measure: the share is not a number and travels as null.
        self.assertIsNone(info["usagePercent"])
        self.assertEqual(info["usedSpace"], "0.0 B")

    def test_the_metrics_see_the_list_a_resync_receives(self):
        self.api.add_route("GET", "/caching/items", status=500, body="down",
                           content_type="text/plain")
        port = closed_port()
        d = self.start_daemon({"enable": True, "volume": self.volume, "time": ALL_DAY,
                               "metricsPort": port})
        d.wait_for_line("Metrics endpoint listening on 127.0.0.1:%d" % port)

        def last_sync():
            status, _, body = http_get(port, "/metrics")
            self.assertEqual(status, 200)
            for line in body.decode().splitlines():
                if line.startswith("qv_last_successful_sync_timestamp_seconds "):
                    return float(line.split()[1])
            self.fail("no last-sync series")

        d.wait_for_line("getAvailableItems error")
        self.assertEqual(last_sync(), 0, "a failed start-up cycle was counted")

        self.api.set_routes([])
        self.api.add_route("GET", "/caching/items", body={"items": []})
        self.assertEqual(self.connection().call("resync"), {"reply": True})
        wait_until(lambda: last_sync() != 0, "the resync's list counted", d, timeout=10)

    def test_resync_while_caching_is_off_still_answers_true(self):
        self.start_daemon({"enable": False, "volume": self.volume, "time": ALL_DAY})
        c = self.connection()
        self.assertEqual(c.call("resync"), {"reply": True})
        self.assertEqual(c.call("reportStatus"), {"reply": 0})
        self.assertNotIn("/caching/items", [r["path"] for r in self.api.requests()])

    def test_bad_lines_get_errors_and_an_oversize_line_closes(self):
        d = self.start_daemon({"volume": self.volume})
        mode = os.stat(self.socket_path).st_mode
        self.assertTrue(stat.S_ISSOCK(mode))
        self.assertEqual(stat.S_IMODE(mode), 0o660)
        c = self.connection()
        c.send_line("hello\n")
        self.assertEqual(c.read_line(), {"error": "request is malformed JSON"})
        c.send_line('{"method":"shutdown"}\n')
        self.assertEqual(c.read_line(), {"error": "unknown method: shutdown"})
        c.send_line('["reportStatus"]\n')
        self.assertEqual(c.read_line(), {"error": "request is not a JSON object"})
        self.assertEqual(c.call("reportStatus"), {"reply": 0})
        c.send_line(b"x" * (64 * 1024 + 1))
        self.assertTrue(c.wait_closed())
        d.wait_for_line("Control request longer than 65536 bytes")
        # The daemon itself is unharmed.
        self.assertEqual(self.connection().call("reportStatus"), {"reply": 0})


class Reset(DaemonCase):
    def reset_with_downloads_under_way(self, reset_status):
        self.api.add_route("GET", "/caching/items", body={"items": [
            {"id": "a1", "url": self.store.url("slow/100/a.bin"), "size": 256 * 1024},
            {"id": "a2", "url": self.store.url("slow/100/a.bin"), "size": 256 * 1024}]})
        # The answer waits long enough that the rows are still seen before it, even on a
        # loaded machine.
        self.api.add_route("POST", "/caching/reset", status=reset_status, body={}, delay=4)
        settings = {"enable": True, "volume": self.volume, "time": ALL_DAY, "port": 5051,
                    "token": "t0k3n", "publicIps": ["203.0.113.7"]}
        d = self.start_daemon(settings)
        cache = os.path.join(self.volume, "CacheItems")
        c = self.connection()
        self.assertEqual(c.call("resync"), {"reply": True})
        database = self.root.item_database

        def rows():
            with sqlite3.connect(database) as db:
                return db.execute("SELECT COUNT(*) FROM items").fetchone()[0]

        # Both rows written and both downloads running (each file takes seconds to arrive).
        deadline = time.monotonic() + 10
        while (len(self.store.requests()) < 2 or rows() < 2) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(len(self.store.requests()), 2, d.output())
        self.assertEqual(rows(), 2)
        self.assertTrue(os.path.isdir(cache))

        c.send_line('{"method":"reset"}\n')
        self.api_saw("/caching/reset")
        # Sent only once the cache folder was gone; the rows wait for the answer.
        self.assertFalse(os.path.exists(cache))
        self.assertEqual(rows(), 2)
        self.assertTrue(c.wait_closed(), "the reset was answered")
        self.assertEqual(d.wait_exit(timeout=15), 0, d.output())
        self.assertEqual(rows(), 0)
        after = self.root.read_plist(self.root.domain_file)
        self.assertIs(after.get("enable"), False)
        for key in ("volume", "publicIps", "token", "port"):
            self.assertNotIn(key, after)
        self.assertEqual(after["time"], ALL_DAY)

    def test_reset_clears_everything_and_ends_the_daemon(self):
        self.reset_with_downloads_under_way(200)

    def test_reset_whose_request_fails_ends_the_same_way(self):
        self.reset_with_downloads_under_way(500)


NOBODY_CLIENT = r"""
import json, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(10)
try:
    s.connect(sys.argv[1])
except OSError as e:
    print(json.dumps({"connect": e.errno})); sys.exit(0)
data = b""
try:
    s.sendall(b'{"method":"reportStatus"}\n')
    while not data.endswith(b"\n"):
        chunk = s.recv(4096)
        if not chunk: break
        data += chunk
except (BrokenPipeError, ConnectionResetError):
    pass  # closed by the daemon before or while reading: no answer either
print(json.dumps({"received": data.decode()}))
"""


@unittest.skipUnless(os.geteuid() == 0, "needs root to run a client as another user")
class Peers(DaemonCase):
    def as_nobody(self, *groups):
        group_args = ["--groups=" + ",".join(map(str, groups))] if groups else ["--clear-groups"]
        out = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY] +
                             group_args + [sys.executable, "-c", NOBODY_CLIENT, self.socket_path],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout)

    def test_a_member_of_the_control_group_is_served_and_others_are_refused(self):
        d = self.start_daemon({"volume": self.volume}, QV_CONTROL_GROUP=str(CONTROL_GROUP))
        os.chmod(self.root.path, 0o755)
        self.assertEqual(os.stat(self.socket_path).st_gid, CONTROL_GROUP)
        self.assertEqual(self.as_nobody(CONTROL_GROUP), {"received": '{"reply":0}\n'})
        # The file mode keeps a stranger out before the peer check...
        self.assertEqual(self.as_nobody(), {"connect": errno.EACCES})
        # ...and with the mode opened, the peer check refuses without an answer.
        os.chmod(self.socket_path, 0o666)
        self.assertEqual(self.as_nobody(), {"received": ""})
        line = d.wait_for_line("Control connection refused")
        self.assertIn("uid %d" % NOBODY, line)
        self.assertEqual(d.output().count("Control connection refused"), 1)


class Qvcachectl(DaemonCase):
    def test_commands_against_the_daemon(self):
        d = self.start_daemon({"volume": self.volume, "time": ALL_DAY})
        status = self.ctl("status")
        self.assertEqual(status.returncode, 0, status.stderr)
        lines = status.stdout.splitlines()
        self.assertEqual(lines[0], "Status:    Checking for updates...")
        self.assertEqual(lines[1], "Volume:    " + self.volume)
        self.assertTrue(lines[4].startswith("Usage:     ") and lines[4].endswith("%"))

        volume = self.ctl("volume", "--json")
        self.assertEqual(volume.returncode, 0, volume.stderr)
        self.assertEqual(json.loads(volume.stdout)["path"], self.volume)
        self.assertEqual(self.ctl("resync").returncode, 0)

        self.assertEqual(self.ctl("defaults", "write", "port", "-int", "6060").returncode, 0)
        self.assertEqual(self.root.read_plist(self.root.domain_file)["port"], 6060)
        read = self.ctl("defaults", "read", "--json")
        self.assertEqual(json.loads(read.stdout)["volume"], self.volume)

        reset = self.ctl("reset", input_text="Cancel\n")
        self.assertEqual(reset.returncode, 1)
        self.assertTrue(d.running())
        reset = self.ctl("reset", "--yes")
        self.assertEqual(reset.returncode, 0, reset.stderr)
        self.assertIn("resetting", reset.stdout)
        self.assertEqual(d.wait_exit(), 0)

        gone = self.ctl("status")
        self.assertEqual(gone.returncode, 69)
        self.assertIn("not reachable", gone.stderr)

    def test_nothing_listening_is_exit_69(self):
        for args in (["status"], ["volume", "--json"], ["resync"], ["reset", "--yes"]):
            out = self.ctl(*args)
            self.assertEqual(out.returncode, 69, args)
            self.assertIn("the cache daemon is not reachable", out.stderr)


if __name__ == "__main__":
    run_tests(globals(), "daemon", "qvcachectl", quiet_resources=True)
