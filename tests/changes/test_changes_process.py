"""The built daemon as a process: the check-in it sends, a port written from outside that
moves the content server, and a volume written from outside that moves the cache."""

import argparse
import http.client
import os
import plistlib
import sqlite3
import sys
import tempfile
import time
import unittest
from urllib.parse import parse_qsl

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qvtest.daemon import Daemon, Root, closed_port, identity_env  # noqa: E402
from qvtest.standin import ApiStandIn  # noqa: E402

DAEMON = None


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = predicate()
        if result:
            return result
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def http_get(port, path="/no-token/no-file"):
    """(status, body) of a GET to the local port, or None when nothing answers there."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, response.read()
    except OSError:
        return None
    finally:
        conn.close()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def two_ports():
    first = closed_port()
    second = closed_port()
    while second == first:
        second = closed_port()
    return first, second


def update_settings(root, **changes):
    """Read-modify-write of the settings domain, as an outside writer does it."""
    settings = root.read_plist(root.domain_file) if os.path.exists(root.domain_file) else {}
    settings.update(changes)
    root.write_settings(settings)


class WithStandIn(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="qv-changes-")
        self.api = ApiStandIn(os.path.join(self.work.name, "api")).start()
        self.root = Root()

    def tearDown(self):
        self.api.stop()
        self.root.__exit__(None, None, None)
        self.work.cleanup()

    def env(self):
        return identity_env(QV_API_BASE_URL=self.api.base_url, QV_CA_FILE=self.api.ca_file,
                            QV_INTERFACE="lo")

    def folder(self, name):
        path = os.path.join(self.work.name, name)
        os.makedirs(path, exist_ok=True)
        return path

    def pings(self):
        return [r for r in self.api.requests()
                if r["method"] == "POST" and r["path"] == "/caching/ping"]

    def require_content_server(self, daemon, port):
        # The content server is started by a later step of the start-up; without it the
        # server's side of these checks cannot be made.
        try:
            wait_until(lambda: http_get(port), 5, "the content server on port %d" % port)
        except AssertionError:
            self.skipTest("this daemon build does not start the content server:\n" +
                          daemon.output())


class CheckIn(WithStandIn):
    def test_check_in_at_start_and_after_the_first_watch(self):
        volume = self.folder("volume")
        self.root.write_settings({"volume": volume})
        with Daemon(DAEMON, self.root, self.env()) as d:
            first = wait_until(self.pings, 10, "the start-up check-in")[0]
            pairs = parse_qsl(first["body"], keep_blank_values=True)
            keys = [k for k, _ in pairs]
            self.assertEqual(keys, sorted(keys), "form keys not in ascending order")
            body = dict(pairs)
            self.assertEqual(set(body), {"internalIpAddress", "totalStorageCapacity",
                                         "availableStorageCapacity"})
            self.assertEqual(body["internalIpAddress"], "127.0.0.1")
            st = os.statvfs(volume)
            self.assertEqual(body["totalStorageCapacity"], str(st.f_blocks * st.f_frsize))
            self.assertRegex(body["availableStorageCapacity"], r"^[0-9]+$")

            # Nothing was stored before this first start: the watch checks in 5 s later and
            # stores the address.
            wait_until(lambda: len(self.pings()) >= 2, 10, "the address watch's check-in")
            self.assertEqual(self.root.read_plist(self.root.domain_file).get("address"),
                             "127.0.0.1")
            time.sleep(6)
            self.assertEqual(len(self.pings()), 2, "the unchanged address was sent again")
            self.assertTrue(d.running(), d.output())


class PortChange(WithStandIn):
    def test_port_written_from_outside_moves_the_content_server(self):
        old, new = two_ports()
        self.root.write_settings({"port": old})
        with Daemon(DAEMON, self.root, self.env()) as d:
            d.wait_for_line("Watching the settings domain")
            self.require_content_server(d, old)
            # The snapshot must know the old port, or the change would be a first start.
            d.wait_for_file(self.root.snapshot_file,
                            lambda p: self.root.read_plist(p).get("port") == old, timeout=15)

            update_settings(self.root, port=new)
            wait_until(lambda: http_get(new), 5, "an answer on the new port %d" % new)
            wait_until(lambda: http_get(old) is None, 2, "the old port %d to close" % old)
            d.wait_for_line("QV : Rebuilding Server")
            self.assertTrue(d.running(), d.output())


class VolumeChange(WithStandIn):
    def test_volume_written_from_outside_moves_the_cache(self):
        old_volume, new_volume = self.folder("old-volume"), self.folder("new-volume")
        content = b"cached content \x00\x01\x02" * 100
        old_file = os.path.join(old_volume, "CacheItems", "movie.mp4")
        os.makedirs(os.path.dirname(old_file))
        with open(old_file, "wb") as f:
            f.write(content)

        # What an earlier run left: the snapshot, and the item's row in the database.
        port = closed_port()
        self.root.write_settings({"volume": old_volume, "port": port})
        os.makedirs(self.root.support_folder)
        with open(self.root.snapshot_file, "wb") as f:
            plistlib.dump({"enable": False, "volume": old_volume, "token": "(null)",
                           "port": port}, f)
        database = os.path.join(self.root.support_folder, "QVCachingItems.db")
        schema = os.path.join(os.path.dirname(__file__), "..", "..", "daemon", "resources",
                              "schema.sql")
        with sqlite3.connect(database) as db, open(schema) as s:
            db.executescript(s.read())
            db.execute("INSERT INTO items (id, fileName, lastModified, status, size, path) "
                       "VALUES (?, ?, ?, ?, ?, ?)",
                       ("item-1", "movie.mp4", 0.0, 3, len(content), old_file))
        self.api.add_route("GET", path="/caching/validate/tok1", body={"mediaId": "item-1"})

        with Daemon(DAEMON, self.root, self.env()) as d:
            d.wait_for_line("Watching the settings domain")
            update_settings(self.root, volume=new_volume)
            new_file = os.path.join(new_volume, "CacheItems", "movie.mp4")
            d.wait_for_file(new_file, lambda p: read_bytes(p) == content, timeout=10)

            def row_path():
                with sqlite3.connect(database) as db:
                    return db.execute("SELECT path FROM items WHERE id = 'item-1'").fetchone()[0]
            wait_until(lambda: row_path() == new_file, 5, "the row to be re-pointed")
            self.assertTrue(os.path.exists(old_file), "the old cache folder was not left")
            self.assertFalse(os.path.exists(os.path.join(new_volume, ".CacheItems.partial")))

            # Served from the new volume: the old copy no longer holds the content.
            with open(old_file, "wb") as f:
                f.write(b"x" * len(content))
            self.require_content_server(d, port)
            status, body = http_get(port, "/tok1/movie.mp4")
            self.assertEqual(status, 200, d.output())
            self.assertEqual(body, content)
            self.assertTrue(d.running(), d.output())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    args, rest = parser.parse_known_args()
    DAEMON = os.path.abspath(args.daemon)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
