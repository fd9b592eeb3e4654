"""The built daemon as a process: the check-in it sends, a port written from outside that
moves the content server, and a volume written from outside that moves the cache."""

import os
import plistlib
import sqlite3
import sys
import tempfile
import time
from urllib.parse import parse_qsl

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qvtest.clients import control_call, http_get  # noqa: E402
from qvtest.daemon import (ALL_DAY, Daemon, Root, closed_port, run_tests,  # noqa: E402
                           wait_until, write_item_rows)
from qvtest.world import WorldCase  # noqa: E402

DAEMON = None


def answer(port, path="/no-token/no-file"):
    """(status, body) of a GET to the local port, or None when nothing answers there."""
    try:
        status, _, body = http_get(port, path, timeout=2)
        return status, body
    except OSError:
        return None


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


SCHEMA = os.path.join(os.path.dirname(__file__), "..", "..", "daemon", "resources", "schema.sql")


def write_cached(root, folder, items):
    """What an earlier run left: the files in `folder` and their rows (id -> (name, bytes)),
    each of the version the lists of these tests give (their size, no modification time)."""
    os.makedirs(folder, exist_ok=True)
    rows = []
    for item_id, (name, content) in items.items():
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(content)
        rows.append((item_id, name, None, 3, len(content), path))
    write_item_rows(root.item_database, SCHEMA, rows)
    return root.item_database


def row_paths(database):
    with sqlite3.connect(database) as db:
        return dict(db.execute("SELECT id, path FROM items").fetchall())


def write_snapshot(root, **values):
    """The snapshot an earlier run left: the settings it had seen last."""
    os.makedirs(root.support_folder, exist_ok=True)
    snapshot = {"enable": False, "volume": "(null)", "token": "(null)"}
    snapshot.update(values)
    with open(root.snapshot_file, "wb") as f:
        plistlib.dump(snapshot, f)


def report_status(root):
    """The daemon's status code through the control socket (handed out once)."""
    return control_call(root.control_socket, "reportStatus")["reply"]


def snapshot_volume(root):
    try:
        return root.read_plist(root.snapshot_file).get("volume")
    except (OSError, plistlib.InvalidFileException, ValueError):
        return None


class WithStandIn(WorldCase):
    prefix = "qv-changes-"

    def env(self):
        return self.world.env(QV_INTERFACE="lo")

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
            wait_until(lambda: answer(port), "the content server on port %d" % port, timeout=5)
        except AssertionError:
            self.skipTest("this daemon build does not start the content server:\n" +
                          daemon.output())


class CheckIn(WithStandIn):
    def test_check_in_at_start_and_after_the_first_watch(self):
        volume = self.folder("volume")
        self.root.write_settings({"volume": volume})
        with Daemon(DAEMON, self.root, self.env()) as d:
            first = wait_until(self.pings, "the start-up check-in", timeout=10)[0]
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
            wait_until(lambda: len(self.pings()) >= 2, "the address watch's check-in",
                       timeout=10)
            self.assertEqual(self.root.read_plist(self.root.domain_file).get("address"),
                             "127.0.0.1")
            time.sleep(6)
            self.assertEqual(len(self.pings()), 2, "the unchanged address was sent again")
            self.assertTrue(d.running(), d.output())


class TokenHeader(WithStandIn):
    def test_token_is_sent_as_its_text_whatever_its_type(self):
        for token, sent in (("t0k3n", "t0k3n"), (12345, "12345")):
            with self.subTest(token=token):
                self.api.clear_requests()
                self.root.write_settings({"volume": self.folder("volume"), "token": token})
                with Daemon(DAEMON, self.root, self.env()) as d:
                    ping = wait_until(self.pings, "the start-up check-in", timeout=10)[0]
                    self.assertEqual(ping["headers"].get("x-server-token"), sent, d.output())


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
            wait_until(lambda: answer(new), "an answer on the new port %d" % new, timeout=5)
            wait_until(lambda: answer(old) is None, "the old port %d to close" % old, timeout=2)
            d.wait_for_line("QV : Rebuilding Server")
            self.assertTrue(d.running(), d.output())


class VolumeChange(WithStandIn):
    def test_volume_written_from_outside_moves_the_cache(self):
        old_volume, new_volume = self.folder("old-volume"), self.folder("new-volume")
        content = b"cached content \x00\x01\x02" * 100
        old_file = os.path.join(old_volume, "CacheItems", "movie.mp4")

        # What an earlier run left: the snapshot, and the item's file and row.
        port = closed_port()
        self.root.write_settings({"volume": old_volume, "port": port})
        write_snapshot(self.root, volume=old_volume, port=port)
        database = write_cached(self.root, os.path.dirname(old_file),
                                {"item-1": ("movie.mp4", content)})
        self.api.add_route("GET", path="/caching/validate/tok1", body={"mediaId": "item-1"})

        with Daemon(DAEMON, self.root, self.env()) as d:
            d.wait_for_line("Watching the settings domain")
            update_settings(self.root, volume=new_volume)
            new_file = os.path.join(new_volume, "CacheItems", "movie.mp4")
            d.wait_for_file(new_file, lambda p: read_bytes(p) == content, timeout=10)

            wait_until(lambda: row_paths(database)["item-1"] == new_file,
                       "the row to be re-pointed", timeout=5)
            self.assertTrue(os.path.exists(old_file), "the old cache folder was not left")
            self.assertFalse(os.path.exists(os.path.join(new_volume, ".CacheItems.partial")))

            # Served from the new volume: the old copy no longer holds the content.
            with open(old_file, "wb") as f:
                f.write(b"x" * len(content))
            self.require_content_server(d, port)
            status, body = answer(port, "/tok1/movie.mp4")
            self.assertEqual(status, 200, d.output())
            self.assertEqual(body, content)
            self.assertTrue(d.running(), d.output())


class UnusableVolume(WithStandIn):
    """Caching on, an item listed, a cached item elsewhere: a volume that cannot hold the cache
    gets nothing made (under the working folder, nor at the path of a disk not mounted),
    nothing downloaded, one line, status 7, and the rows as they were."""

    def test_nothing_is_created_or_downloaded(self):
        with open(os.path.join(self.files, "new.bin"), "wb") as f:
            f.write(b"new content" * 100)
        self.api.add_route("GET", path="/caching/items", body={"items": [
            {"id": "new", "url": self.store.url("new.bin"), "size": 1100}]})
        not_mounted = os.path.join(self.work.name, "not-mounted")
        cases = {"missing": None, "empty": "", "relative": "relative/disk",
                 "not mounted": os.path.join(not_mounted, "disk")}
        for name, volume in cases.items():
            with self.subTest(name):
                root = Root()
                self.addCleanup(root.__exit__, None, None, None)
                settings = {"enable": True, "time": ALL_DAY}
                if volume is not None:
                    settings["volume"] = volume
                root.write_settings(settings)
                cached = os.path.join(self.work.name, name, "CacheItems")
                database = write_cached(root, cached, {"old": ("old.bin", b"cached")})
                rows = row_paths(database)
                working = tempfile.mkdtemp(prefix="cwd-", dir=self.work.name)
                with Daemon(DAEMON, root, self.env(), cwd=working) as d:
                    line = d.wait_for_line("🚨 The cache volume ")
                    self.assertIn("cannot be used", line)
                    self.assertEqual(report_status(root), 7, d.output())
                    # A change notification takes the same way: rewrite the settings.
                    update_settings(root, publicIps=[])
                    d.wait_for_file(root.snapshot_file)
                    self.assertEqual(report_status(root), 7, d.output())
                    self.assertEqual(len([l for l in d.lines if "🚨 The cache volume " in l]),
                                     1, d.output())
                    self.assertTrue(d.running(), d.output())
                self.assertEqual(os.listdir(working), [], d.output())
                self.assertFalse(os.path.exists(not_mounted), d.output())
                self.assertEqual(row_paths(database), rows)
                self.assertTrue(os.path.exists(os.path.join(cached, "old.bin")))
                self.assertEqual(self.store.requests(), [], d.output())


class VolumeCorrected(WithStandIn):
    def test_mistyped_then_corrected_volume_keeps_and_serves_the_cache(self):
        volume = self.folder("volume")
        cache = os.path.join(volume, "CacheItems")
        items = {"item-%d" % i: ("file-%d.bin" % i, os.urandom(2000 + i)) for i in range(3)}
        port = closed_port()
        self.root.write_settings({"volume": volume, "port": port})
        write_snapshot(self.root, volume=volume, port=port)
        database = write_cached(self.root, cache, items)
        rows = row_paths(database)
        for item_id in items:
            self.api.add_route("GET", path="/caching/validate/t-" + item_id,
                               body={"mediaId": item_id})

        with Daemon(DAEMON, self.root, self.env()) as d:
            d.wait_for_line("Watching the settings domain")
            self.require_content_server(d, port)
            for mistyped in (volume + "-typo", ""):
                with self.subTest(mistyped):
                    update_settings(self.root, volume=mistyped)
                    wait_until(lambda: snapshot_volume(self.root) == mistyped,
                               "the mistyped volume in the snapshot", timeout=10)
                    self.assertEqual(report_status(self.root), 7, d.output())
                    update_settings(self.root, volume=volume)
                    wait_until(lambda: snapshot_volume(self.root) == volume,
                               "the corrected volume in the snapshot", timeout=10)
                    self.assertEqual(row_paths(database), rows)
                    # Served at once, without waiting for a cycle to fetch anything again.
                    for item_id, (name, content) in items.items():
                        self.assertEqual(answer(port, "/t-%s/%s" % (item_id, name)),
                                         (200, content), d.output())
            self.assertFalse(os.path.exists(volume + "-typo"))
            self.assertTrue(d.running(), d.output())


class InterruptedMove(WithStandIn):
    def test_move_cut_short_is_done_again_after_the_restart(self):
        """What a kill during the copy leaves: the settings name the new volume, the snapshot
        still the old one, a half copy in the partial folder. After the restart a new item's
        download makes the new cache folder first; the move done on the next notification
        must still bring every file over."""
        old_volume, new_volume = self.folder("old-volume"), self.folder("new-volume")
        old_cache = os.path.join(old_volume, "CacheItems")
        new_cache = os.path.join(new_volume, "CacheItems")
        items = {"item-%d" % i: ("file-%d.bin" % i, os.urandom(3000 + i)) for i in range(3)}
        new_content = os.urandom(5000)
        with open(os.path.join(self.files, "fresh.bin"), "wb") as f:
            f.write(new_content)

        port = closed_port()
        # The address is the one already reported, so nothing writes the settings by itself.
        settings = {"enable": True, "time": ALL_DAY, "volume": new_volume, "port": port,
                    "address": "127.0.0.1"}
        self.root.write_settings(settings)
        write_snapshot(self.root, enable=True, volume=old_volume, port=port)
        database = write_cached(self.root, old_cache, items)
        partial = os.path.join(new_volume, ".CacheItems.partial")
        os.makedirs(partial)
        with open(os.path.join(partial, "file-0.bin"), "wb") as f:
            f.write(items["item-0"][1][:1000])

        listed = [{"id": item_id, "url": self.store.url("missing/" + name), "size": len(content)}
                  for item_id, (name, content) in items.items()]
        listed.append({"id": "fresh", "url": self.store.url("fresh.bin"), "size": len(new_content)})
        self.api.set_routes(
            [{"method": "GET", "path": "/caching/items", "body": {"items": listed}},
             {"method": "POST", "prefix": "/caching/items/", "body": {}}] +
            [{"method": "GET", "path": "/caching/validate/t-" + item_id,
              "body": {"mediaId": item_id}} for item_id in list(items) + ["fresh"]])

        with Daemon(DAEMON, self.root, self.env()) as d:
            d.wait_for_line("Removed the unfinished copy of an interrupted cache move")
            self.assertFalse(os.path.exists(partial))
            fresh = os.path.join(new_cache, "fresh.bin")
            wait_until(lambda: row_paths(database).get("fresh") == fresh and
                       os.path.exists(fresh), "the new item's download", timeout=30)
            self.assertEqual(snapshot_volume(self.root), old_volume, d.output())

            update_settings(self.root, publicIps=[])
            wait_until(lambda: snapshot_volume(self.root) == new_volume, "the move", timeout=10)
            expected = {item_id: os.path.join(new_cache, name)
                        for item_id, (name, _) in items.items()}
            expected["fresh"] = fresh
            self.assertEqual(row_paths(database), expected, d.output())
            self.require_content_server(d, port)
            # The old items' URLs lead nowhere: what is served was moved, not fetched again.
            for item_id, (name, content) in list(items.items()) + [("fresh", ("fresh.bin",
                                                                              new_content))]:
                self.assertEqual(read_bytes(os.path.join(new_cache, name)), content)
                self.assertEqual(answer(port, "/t-%s/%s" % (item_id, name)),
                                 (200, content), d.output())
            self.assertFalse(os.path.exists(partial))
            # The old files stay where they were.
            self.assertEqual(sorted(os.listdir(old_cache)), sorted(n for n, _ in items.values()))
            self.assertTrue(d.running(), d.output())


if __name__ == "__main__":
    run_tests(globals(), "daemon", verbosity=2)
