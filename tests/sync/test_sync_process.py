"""The whole road of the cache, with the built daemon as a process: the list from the API
stand-in, the files from the content store, the rows, the reports; then a shorter list
that empties what is no longer listed, and a failing list that leaves everything alone."""

import argparse
import os
import sqlite3
import stat
import sys
import tempfile
import time
import unittest
from urllib.parse import parse_qs

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qvtest.content_store import ContentStore  # noqa: E402
from qvtest.daemon import Daemon, Root, identity_env  # noqa: E402
from qvtest.standin import ApiStandIn  # noqa: E402

DAEMON = None
ALL_DAY = {"weekday": {"allDay": True}, "weekend": {"allDay": True}}


def wait_until(predicate, what, daemon, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError("%s did not happen; lines:\n%s" % (what, daemon.output()))


class Road(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="qv-sync-road-")
        self.files = os.path.join(self.work.name, "store")
        os.makedirs(self.files)
        self.volume = os.path.join(self.work.name, "volume")
        os.makedirs(self.volume)
        self.contents = {}
        for i, name in enumerate(["a.pdf", "b.ipa", "c.mov"]):
            data = (name.encode() * 1000)[: 3000 + 1000 * i]
            with open(os.path.join(self.files, name), "wb") as f:
                f.write(data)
            self.contents[str(10 + i)] = (name, data)
        self.store = ContentStore(self.files).start()
        self.api = ApiStandIn(os.path.join(self.work.name, "api")).start()
        self.root = Root()

    def tearDown(self):
        self.api.stop()
        self.store.stop()
        self.root.__exit__(None, None, None)
        self.work.cleanup()

    def list_items(self, ids):
        items = [{"id": int(i), "size": len(self.contents[i][1]),
                  "url": self.store.url(self.contents[i][0]),
                  "lastModified": "2024-15-03 10:00:00"} for i in ids]
        self.api.set_routes([
            {"method": "GET", "path": "/caching/items", "body": {"items": items}},
            {"method": "POST", "prefix": "/caching/items/", "body": {}},
        ])

    def daemon(self):
        env = identity_env(QV_API_BASE_URL=self.api.base_url, QV_CA_FILE=self.api.ca_file)
        return Daemon(DAEMON, self.root, env)

    def rows(self):
        path = os.path.join(self.root.support_folder, "QVCachingItems.db")
        if not os.path.exists(path):
            return {}
        db = sqlite3.connect(path)
        try:
            return {r[0]: r[1:] for r in db.execute("SELECT id, status, size, path FROM items")}
        except sqlite3.OperationalError:
            return {}
        finally:
            db.close()

    def reports(self):
        return [r for r in self.api.requests()
                if r["method"] == "POST" and r["path"].startswith("/caching/items/")]

    def test_fills_empties_and_survives_a_failing_list(self):
        self.root.write_settings({"enable": True, "volume": self.volume, "time": ALL_DAY})
        cache = os.path.join(self.volume, "CacheItems")

        # First start: every listed file is fetched, recorded and reported.
        self.list_items(["10", "11", "12"])
        with self.daemon() as d:
            wait_until(lambda: len(self.reports()) == 3, "three reports", d)
            wait_until(lambda: all(r[0] == 3 for r in self.rows().values()), "status 3 rows", d)
            d.stop()
        self.assertEqual(stat.S_IMODE(os.stat(cache).st_mode), 0o700)
        rows = self.rows()
        self.assertEqual(sorted(rows), ["10", "11", "12"])
        for item_id, (name, data) in self.contents.items():
            status, size, path = rows[item_id]
            self.assertEqual((status, size, path), (3, len(data), os.path.join(cache, name)))
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data)
        for report in self.reports():
            self.assertEqual(parse_qs(report["body"]),
                             {"percentage": ["100.00"], "status": ["success"]}, report)
        self.assertEqual(sorted(r["path"] for r in self.reports()),
                         ["/caching/items/10", "/caching/items/11", "/caching/items/12"])

        # Second start with a shorter list: what is no longer listed goes, row and file.
        self.api.clear_requests()
        self.list_items(["11"])
        with self.daemon() as d:
            wait_until(lambda: sorted(self.rows()) == ["11"], "rows 10 and 12 removed", d)
            d.wait_for_line("Item is already cached: ", timeout=60)
            wait_until(lambda: sorted(os.listdir(cache)) == ["b.ipa"], "files removed", d)
            d.stop()
        self.assertEqual(self.reports(), [])

        # Third start with a failing list: rows and files stay.
        self.api.clear_requests()
        self.api.set_routes([{"method": "GET", "path": "/caching/items", "status": 500,
                              "body": "down", "contentType": "text/plain"}])
        with self.daemon() as d:
            d.wait_for_line("🚨 getAvailableItems error: ", timeout=60)
            d.stop()
        self.assertEqual(sorted(self.rows()), ["11"])
        self.assertEqual(sorted(os.listdir(cache)), ["b.ipa"])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    args, rest = parser.parse_known_args()
    DAEMON = args.daemon
    unittest.main(argv=[sys.argv[0]] + rest)
