"""The whole road of the cache, with the built daemon as a process: the list from the API
stand-in, the files from the content store, the rows, the reports; then a shorter list
that empties what is no longer listed, and a failing list that leaves everything alone.
Then where an outcome lands when the list changes while a download runs, and what a body
shorter than listed leads to."""

import os
import stat
import sys
from urllib.parse import parse_qs

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qvtest.clients import control_call  # noqa: E402
from qvtest.daemon import ALL_DAY, Daemon, run_tests, wait_until  # noqa: E402
from qvtest.world import WorldCase  # noqa: E402

DAEMON = None


class StandIns(WorldCase):
    """The API stand-in, a content store over a folder of files, a volume and a root."""

    prefix = "qv-sync-road-"

    def daemon(self):
        return Daemon(DAEMON, self.root, self.world.env())

    def rows(self):
        return self.world.rows() or {}

    def reports(self):
        return [r for r in self.api.requests()
                if r["method"] == "POST" and r["path"].startswith("/caching/items/")]


class Road(StandIns):
    def setUp(self):
        super().setUp()
        self.contents = {}
        for i, name in enumerate(["a.pdf", "b.ipa", "c.mov"]):
            data = (name.encode() * 1000)[: 3000 + 1000 * i]
            with open(os.path.join(self.files, name), "wb") as f:
                f.write(data)
            self.contents[str(10 + i)] = (name, data)

    def list_items(self, ids):
        items = [{"id": int(i), "size": len(self.contents[i][1]),
                  "url": self.store.url(self.contents[i][0]),
                  "lastModified": "2024-15-03 10:00:00"} for i in ids]
        self.api.set_routes([
            {"method": "GET", "path": "/caching/items", "body": {"items": items}},
            {"method": "POST", "prefix": "/caching/items/", "body": {}},
        ])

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


class Outcomes(StandIns):
    """Where a download's outcome lands when the list changes while it runs, and what a body
    shorter than listed leads to. A transfer through the store's gate is held half-way until
    the test lets it finish."""

    def setUp(self):
        super().setUp()
        self.bodies = {"21": os.urandom(5000), "22": os.urandom(7000), "23": os.urandom(6000)}
        self.paths = {"21": "a/setup.pkg", "22": "b/setup.pkg", "23": "short.bin"}
        for item_id, path in self.paths.items():
            os.makedirs(os.path.dirname(os.path.join(self.files, path)), exist_ok=True)
            self.store_file(item_id, self.bodies[item_id])
        self.cache = os.path.join(self.volume, "CacheItems")
        self.root.write_settings({"enable": True, "volume": self.volume, "time": ALL_DAY})

    def store_file(self, item_id, data):
        with open(os.path.join(self.files, self.paths[item_id]), "wb") as f:
            f.write(data)

    def url_of(self, item_id, gated):
        return self.store.url(("gate/" if gated else "") + self.paths[item_id])

    def set_list(self, ids, gated=()):
        items = [{"id": int(i), "size": len(self.bodies[i]), "url": self.url_of(i, i in gated),
                  "lastModified": "2024-15-03 10:00:00"} for i in ids]
        self.api.set_routes([
            {"method": "GET", "path": "/caching/items", "body": {"items": items}},
            {"method": "POST", "prefix": "/caching/items/", "body": {}},
        ])

    def resync_until(self, d, predicate, what):
        self.assertEqual(control_call(self.root.control_socket, "resync"), {"reply": True})
        wait_until(predicate, what, d)

    def fetched(self, path):
        return sum(1 for r in self.store.requests() if r["path"] == "/" + path)

    def cached_bytes(self, name):
        with open(os.path.join(self.cache, name), "rb") as f:
            return f.read()

    def sent(self):
        return [(r["path"], parse_qs(r["body"])) for r in self.reports()]

    def test_an_item_dropped_and_listed_again_during_its_download_is_cached(self):
        self.set_list(["21"], gated=["21"])
        with self.daemon() as d:
            wait_until(lambda: self.fetched("gate/a/setup.pkg") == 1, "transfer begun", d)
            d.wait_for_file(self.root.control_socket)
            self.set_list([])
            self.resync_until(d, lambda: self.rows() == {}, "row dropped")
            self.set_list(["21"], gated=["21"])
            self.resync_until(d, lambda: "21" in self.rows(), "row back")
            self.store.open_gate("a/setup.pkg")
            wait_until(lambda: self.rows()["21"][0] == 3, "status 3", d)
            wait_until(lambda: len(self.reports()) == 1, "one report", d)
            d.stop()
        self.assertEqual(self.fetched("gate/a/setup.pkg"), 1, "the running transfer is kept")
        self.assertEqual(self.rows()["21"], (3, 5000, os.path.join(self.cache, "setup.pkg")))
        self.assertEqual(self.cached_bytes("setup.pkg"), self.bodies["21"])
        self.assertEqual(sorted(os.listdir(self.cache)), ["setup.pkg"])
        self.assertEqual(self.sent(), [("/caching/items/21",
                                        {"percentage": ["100.00"], "status": ["success"]})])

    def test_a_dropped_download_never_touches_the_file_of_a_new_item_of_its_name(self):
        self.set_list(["21"], gated=["21"])
        with self.daemon() as d:
            wait_until(lambda: self.fetched("gate/a/setup.pkg") == 1, "transfer begun", d)
            d.wait_for_file(self.root.control_socket)
            self.set_list(["22"])
            self.resync_until(d, lambda: self.rows().get("22", (None,))[0] == 3, "22 cached")
            self.store.open_gate("a/setup.pkg")
            d.wait_for_line("Discarding the download of an item that is no longer listed: ",
                            timeout=60)
            wait_until(lambda: len(self.reports()) == 1, "one report", d)
            d.stop()
        self.assertEqual(self.rows(), {"22": (3, 7000, os.path.join(self.cache, "setup.pkg"))})
        self.assertEqual(self.cached_bytes("setup.pkg"), self.bodies["22"])
        self.assertEqual(sorted(os.listdir(self.cache)), ["setup.pkg"])
        self.assertEqual(self.sent(), [("/caching/items/22",
                                        {"percentage": ["100.00"], "status": ["success"]})])

    def test_a_body_shorter_than_listed_fails_and_is_fetched_again(self):
        self.store_file("23", self.bodies["23"][:3000])
        self.set_list(["23"])
        failed = ("/caching/items/23", {"percentage": ["0.00"], "status": ["fail"]})
        with self.daemon() as d:
            wait_until(lambda: len(self.reports()) == 1, "one report", d)
            self.assertEqual(self.sent(), [failed])
            self.assertEqual(self.rows()["23"][0], 4)
            self.assertEqual(os.listdir(self.cache), [], "a short body is never in place")
            d.wait_for_file(self.root.control_socket)

            # The next cycle tries again; once the store has the whole file, it is cached.
            self.resync_until(d, lambda: len(self.reports()) == 2, "second report")
            self.assertEqual(self.fetched("short.bin"), 2)
            self.store_file("23", self.bodies["23"])
            self.resync_until(d, lambda: len(self.reports()) == 3, "third report")
            d.stop()
        self.assertEqual(self.sent()[1:], [failed, (
            "/caching/items/23", {"percentage": ["100.00"], "status": ["success"]})])
        self.assertEqual(self.rows()["23"][0], 3)
        self.assertEqual(self.cached_bytes("short.bin"), self.bodies["23"])


if __name__ == "__main__":
    run_tests(globals(), "daemon")
