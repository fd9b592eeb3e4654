"""What the built daemon shows of its cache: listItems over the control socket and
`qvcachectl items` after a sync and a few device requests (and again after a restart), and
the metrics endpoint on loopback with counters that follow the requests."""

import hashlib
import json
import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qvtest.clients import accepts, control_call, http_get  # noqa: E402
from qvtest.daemon import ALL_DAY, Daemon, closed_port, run_tests, wait_until  # noqa: E402
from qvtest.world import WorldCase  # noqa: E402

DAEMON = None
QVCACHECTL = None


def metric(text, series):
    for line in text.splitlines():
        if line.startswith(series + " "):
            return float(line.split(" ")[1])
    return None


class OperateCase(WorldCase):
    """A catalogue of three items served by the stand-ins, and the daemon's root."""

    prefix = "qv-operate-"

    def setUp(self):
        super().setUp()
        # Sizes on both sides of the content server's streaming threshold.
        self.contents = {}
        for item_id, name, size in [("20", "guide.pdf", 5000), ("21", "app.ipa", 900_000),
                                    ("22", "list.csv", 1234)]:
            data = hashlib.sha256(name.encode()).digest() * (size // 32 + 1)
            data = data[:size]
            with open(os.path.join(self.files, name), "wb") as f:
                f.write(data)
            self.contents[item_id] = (name, data)
        items = [{"id": int(i), "size": len(d), "url": self.store.url(n),
                  "lastModified": "2024-15-03 10:00:00"} for i, (n, d) in self.contents.items()]
        routes = [{"method": "GET", "path": "/caching/items", "body": {"items": items}},
                  {"method": "POST", "prefix": "/caching/items/", "body": {}}]
        routes += [{"method": "GET", "path": "/caching/validate/tok" + i, "body": {"mediaId": i}}
                   for i in self.contents]
        routes.append({"method": "GET", "prefix": "/caching/validate/", "status": 404,
                       "body": {"error": "unknown token"}})
        self.api.set_routes(routes)
        self.port = closed_port()
        self.settings = {"enable": True, "volume": self.volume, "time": ALL_DAY,
                         "port": self.port}

    def daemon(self):
        return Daemon(DAEMON, self.root, self.world.env())

    def ctl(self, *args):
        return subprocess.run([QVCACHECTL, "--root", self.root.path, *args], capture_output=True,
                              text=True, timeout=30)

    def items_json(self):
        r = self.ctl("--json", "items")
        if r.returncode != 0:
            return None
        return {row["id"]: row for row in json.loads(r.stdout)}

    def wait_cached(self, d):
        def all_cached():
            rows = self.items_json()
            return rows if rows and len(rows) == 3 and all(
                r["status"] == 3 for r in rows.values()) else None
        return wait_until(all_cached, "three cached items", d)

    def fetch(self, item_id, headers=None):
        """(status, body) of a device's request for the item."""
        name = self.contents[item_id][0]
        status, _, body = http_get(self.port, "/tok%s/%s" % (item_id, name), headers)
        return status, body


class Items(OperateCase):
    def test_rows_and_serving_counts_survive_a_restart(self):
        self.root.write_settings(self.settings)
        cache = os.path.join(self.volume, "CacheItems")
        with self.daemon() as d:
            rows = self.wait_cached(d)
            for item_id, (name, data) in self.contents.items():
                row = rows[item_id]
                self.assertEqual((row["fileName"], row["statusText"], row["size"],
                                  row["bytesOnDisk"], row["path"], row["downloading"],
                                  row["requests"], row["bytesServed"], row["lastServed"]),
                                 (name, "success", len(data), len(data),
                                  os.path.join(cache, name), False, 0, 0, None), row)

            # Two whole answers and one range of the large item, one of the small one, and
            # requests that are not answered with a file: none of these count.
            for _ in range(2):
                self.assertEqual(self.fetch("21"), (200, self.contents["21"][1]))
            status, body = self.fetch("21", {"Range": "bytes=100-1099"})
            self.assertEqual((status, body), (206, self.contents["21"][1][100:1100]))
            self.assertEqual(self.fetch("20")[0], 200)
            self.assertEqual(http_get(self.port, "/nope/app.ipa")[0], 400)
            self.assertEqual(http_get(self.port, "/")[0], 404)

            expected = {"20": (1, 5000), "21": (3, 2 * 900_000 + 1000), "22": (0, 0)}
            rows = self.items_json()
            self.assertEqual({i: (r["requests"], r["bytesServed"]) for i, r in rows.items()},
                             expected)
            self.assertIsNone(rows["22"]["lastServed"])
            self.assertRegex(rows["21"]["lastServed"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

            # The wire form of the operation itself.
            wire = control_call(self.root.control_socket, "listItems")
            self.assertEqual(sorted(r["id"] for r in wire["reply"]), ["20", "21", "22"])
            served = [r for r in wire["reply"] if r["id"] == "21"][0]
            self.assertEqual((served["requests"], served["bytesServed"]), expected["21"])
            self.assertIsInstance(served["lastServed"], float)

            table = self.ctl("items")
            self.assertEqual(table.returncode, 0, table.stderr)
            line = [l for l in table.stdout.splitlines() if l.startswith("21 ")][0]
            self.assertIn("app.ipa", line)
            self.assertIn(" %d " % expected["21"][1], line)

            status = self.ctl("status")
            self.assertIn("Cached:    3 of 3 items, ", status.stdout)
            self.assertIn("Served:    4 requests, ", status.stdout)
            last_served = rows["21"]["lastServed"]
            self.assertEqual(d.stop(), -15)

        # A new process reads the counts back (the stop wrote what was pending).
        with self.daemon() as d:
            rows = self.wait_cached(d)
            self.assertEqual({i: (r["requests"], r["bytesServed"]) for i, r in rows.items()},
                             expected)
            self.assertEqual(rows["21"]["lastServed"], last_served)
            self.assertEqual(self.fetch("22")[0], 200)
            rows = self.items_json()
            self.assertEqual((rows["22"]["requests"], rows["22"]["bytesServed"]), (1, 1234))
            status = json.loads(self.ctl("--json", "status").stdout)
            self.assertEqual((status["itemsCached"], status["requestsServed"],
                              status["bytesServed"], status["downloading"]),
                             (3, 5, 1000 + 2 * 900_000 + 5000 + 1234, 0))
            self.assertEqual(status["bytesCached"], 5000 + 900_000 + 1234)


class Downloads(OperateCase):
    def test_a_download_under_way_shows_its_progress(self):
        # One item sent slowly: 200 KiB in 1 KiB chunks 20 ms apart, about 4 s in all, so the
        # status read after seeing it less than half done still finds it under way.
        data = os.urandom(200 * 1024)
        with open(os.path.join(self.files, "slow.mov"), "wb") as f:
            f.write(data)
        self.api.set_routes([
            {"method": "GET", "path": "/caching/items", "body": {"items": [
                {"id": 30, "size": len(data), "url": self.store.url("slow/20/slow.mov"),
                 "lastModified": "2024-15-03 10:00:00"}]}},
            {"method": "POST", "prefix": "/caching/items/", "body": {}}])
        self.root.write_settings(self.settings)
        with self.daemon() as d:
            def part_way():
                rows = self.items_json() or {}
                row = rows.get("30")
                return row if row and row["downloading"] and 0 < row["progress"] < 0.5 else None
            row = wait_until(part_way, "a download part way", d, timeout=30)
            self.assertEqual(row["size"], len(data))
            status = self.ctl("status").stdout
            # The first kibibyte may be all that has arrived: it shows as bytes.
            self.assertRegex(status, r"Downloads: 1 under way, [\d.]+ (B|KiB) of 200.0 KiB\n")
            as_json = json.loads(self.ctl("--json", "status").stdout)
            self.assertEqual((as_json["downloading"], as_json["bytesToReceive"]), (1, len(data)))
            self.assertLess(as_json["bytesReceived"], len(data))
            rows = wait_until(lambda: (self.items_json() or {}).get("30", {}).get("status") == 3
                              and self.items_json(), "the download done", d, timeout=30)
            self.assertFalse(rows["30"]["downloading"])
            self.assertEqual(rows["30"]["bytesOnDisk"], len(data))
            self.assertNotIn("Downloads:", self.ctl("status").stdout)


class Interrupted(OperateCase):
    def test_a_transfer_broken_off_counts_its_bytes_not_a_request(self):
        size = 48 * 1024 * 1024  # far more than the sockets between us hold
        with open(os.path.join(self.files, "big.mov"), "wb") as f:
            f.write(os.urandom(size))
        self.api.set_routes([
            {"method": "GET", "path": "/caching/items", "body": {"items": [
                {"id": 40, "size": size, "url": self.store.url("big.mov"),
                 "lastModified": "2024-15-03 10:00:00"}]}},
            {"method": "POST", "prefix": "/caching/items/", "body": {}},
            {"method": "GET", "path": "/caching/validate/tok40", "body": {"mediaId": "40"}}])
        self.root.write_settings(self.settings)
        with self.daemon() as d:
            wait_until(lambda: (self.items_json() or {}).get("40", {}).get("status") == 3,
                       "the big item cached", d)
            s = socket.create_connection(("127.0.0.1", self.port), timeout=20)
            s.sendall(b"GET /tok40/big.mov HTTP/1.1\r\nHost: cache\r\n\r\n")
            got = b""
            while len(got) < 256 * 1024:
                chunk = s.recv(65536)
                self.assertTrue(chunk, "the server closed early")
                got += chunk
            self.assertTrue(got.startswith(b"HTTP/1.1 200 "))
            # Reset instead of a clean close, as a device that gives up does.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
            row = wait_until(lambda: (self.items_json() or {}).get("40", {}).get("bytesServed")
                             and self.items_json()["40"], "the partial bytes counted", d)
            self.assertEqual(row["requests"], 0)
            self.assertGreater(row["bytesServed"], 0)
            self.assertLess(row["bytesServed"], size)
            self.assertIsNotNone(row["lastServed"])


class Metrics(OperateCase):
    def scrape(self, port):
        status, _, body = http_get(port, "/metrics")
        self.assertEqual(status, 200)
        return body.decode()

    def test_loopback_only_and_counters_follow_requests(self):
        metrics_port = closed_port()
        self.root.write_settings(dict(self.settings, metricsPort=metrics_port))
        with self.daemon() as d:
            self.wait_cached(d)
            d.wait_for_line("Metrics endpoint listening on 127.0.0.1:%d" % metrics_port)
            before = self.scrape(metrics_port)
            self.assertEqual(metric(before, 'qv_cache_items{status="success"}'), 3)
            self.assertEqual(metric(before, "qv_cache_bytes"), 5000 + 900_000 + 1234)
            self.assertEqual(metric(before, 'qv_downloads_total{result="finished"}'), 3)
            self.assertEqual(metric(before, 'qv_downloads_total{result="failed"}'), 0)
            self.assertEqual(metric(before, "qv_downloads_in_progress"), 0)
            self.assertEqual(metric(before, "qv_http_sent_bytes_total"), 0)

            self.assertEqual(self.fetch("21")[0], 200)
            self.assertEqual(self.fetch("20", {"Range": "bytes=0-9"})[0], 206)
            self.assertEqual(http_get(self.port, "/nope/guide.pdf")[0], 400)
            after = self.scrape(metrics_port)
            self.assertEqual(metric(after, 'qv_http_requests_total{status="200"}'), 1)
            self.assertEqual(metric(after, 'qv_http_requests_total{status="206"}'), 1)
            self.assertEqual(metric(after, 'qv_http_requests_total{status="400"}'), 1)
            self.assertEqual(metric(after, "qv_http_sent_bytes_total"), 900_000 + 10)
            self.assertEqual(metric(after, 'qv_token_validations_total{outcome="valid"}'), 2)
            self.assertEqual(metric(after, 'qv_token_validations_total{outcome="failed"}'), 1)
            self.assertEqual(metric(after, "qv_token_validation_seconds_count"), 3)
            self.assertGreater(metric(after, "qv_token_validation_seconds_sum"), 0)

            # Bound to 127.0.0.1 alone: neither another loopback address nor the host's
            # other addresses reach it.
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.2", metrics_port), timeout=2).close()
            with open("/proc/net/tcp") as f:
                listening = [l.split()[1] for l in f.read().splitlines()[1:]
                             if l.split()[3] == "0A" and
                             int(l.split()[1].split(":")[1], 16) == metrics_port]
            self.assertEqual(listening, ["0100007F:%04X" % metrics_port])

            # A new port from the settings moves the endpoint; without the setting it is off.
            moved = closed_port()
            self.root.write_settings(dict(self.settings, metricsPort=moved))
            d.wait_for_line("Metrics endpoint listening on 127.0.0.1:%d" % moved)
            self.assertEqual(metric(self.scrape(moved), "qv_http_sent_bytes_total"),
                             900_000 + 10)
            self.root.write_settings(self.settings)
            wait_until(lambda: not accepts(moved), "the endpoint closing", d, timeout=10)

    def test_off_without_the_setting(self):
        self.root.write_settings(self.settings)
        with self.daemon() as d:
            self.wait_cached(d)
            self.assertFalse(any("Metrics endpoint" in l for l in d.lines))


if __name__ == "__main__":
    run_tests(globals(), "daemon", "qvcachectl", quiet_resources=True)
