"""Bad input of every kind against the built daemon, in one table: each case feeds one fault
and checks its own clear error; after every case the daemon still runs, the items cached at
the start are still served and their rows are unchanged."""

import base64
import json
import os
import plistlib
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Cache  # noqa: E402
from qvtest.clients import Control  # noqa: E402
from qvtest.daemon import run_tests, wait_until  # noqa: E402

DAEMON = None
QVCACHECTL = None
MiB = 1024 * 1024


def control(cache, *lines):
    """Sends each line over one control connection (bytes as they are, text with a newline);
    answers the replies, as JSON (None once the daemon closed the connection)."""
    with Control(cache.root.control_socket) as c:
        replies = []
        for line in lines:
            c.send_line(line if isinstance(line, bytes) else line + "\n")
            replies.append(c.read_line())
        return replies


def raw_http(cache, data, timeout=20):
    """Sends bytes to the content server; answers what came back until it closed."""
    s = socket.create_connection(("127.0.0.1", cache.port), timeout=timeout)
    try:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    out = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
    except OSError:
        pass
    s.close()
    return out


class BadInput(unittest.TestCase):
    def setUp(self):
        self.cache = Cache(prefix="qv-bad-")
        self.addCleanup(self.cache.close)  # also when the set-up below fails
        for i, name in enumerate(["base one.pdf", "base-two.bin"]):
            self.cache.add_file(str(i + 1), name, os.urandom(5000 + 7000 * i))
        self.base_ids = list(self.cache.items)
        self.base_list = self.cache.item_list()
        self.cache.api.set_routes(self.cache.routes(self.base_list))
        self.cache.root.write_settings(self.cache.settings())
        self.daemon = self.cache.start(DAEMON)
        wait_until(lambda: self.cached(self.base_ids), "baseline cached", self.daemon)
        wait_until(self.cache.listening, "content server", self.daemon)
        self.base_rows = {i: self.cache.rows()[i] for i in self.base_ids}

    def cached(self, ids):
        rows = self.cache.rows() or {}
        return all(rows.get(i, (None,))[0] == 3 for i in ids)

    def count(self, text):
        return sum(1 for line in self.daemon.lines if text in line)

    def resync_and_wait(self, text, before=None):
        """Asks for a cycle and waits for one more line holding `text`."""
        before = self.count(text) if before is None else before
        r = self.cache.ctl(QVCACHECTL, "resync")
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_until(lambda: self.count(text) > before, "a line with %r" % text, self.daemon,
                   timeout=60)

    def assert_nothing_lost(self, case):
        self.assertTrue(self.daemon.running(), "%s: the daemon ended:\n%s"
                        % (case, self.daemon.output()[-5000:]))
        rows = self.cache.rows()
        for i in self.base_ids:
            self.assertEqual(rows.get(i), self.base_rows[i], "%s: row %s changed; lines:\n%s"
                             % (case, i, self.daemon.output()[-4000:]))
            status, _, body = self.cache.fetch(i)
            self.assertEqual((status, body), (200, self.cache.items[i][1]),
                             "%s: item %s not served" % (case, i))
        # Nothing is ever written beside the cache folder.
        self.assertEqual(sorted(os.listdir(self.cache.volume)), ["CacheItems"], case)

    def set_list(self, items=None, **route):
        """Answers the item list with `route` (status, body, bodyBase64, delay, drop...)."""
        if items is not None:
            route = {"body": {"items": items}}
        extra = [dict({"method": "GET", "path": "/caching/items"}, **route)]
        self.cache.api.set_routes(self.cache.routes(self.base_list, extra=extra))

    # Item lists. A broken list is an error of the list call; nothing is removed.
    def list_case(self, **route):
        self.set_list(**route)
        self.resync_and_wait("🚨 getAvailableItems error: ")

    def case_list_not_json(self):
        self.list_case(body="{not json", contentType="application/json")

    def case_list_json_array(self):
        self.list_case(body=[{"id": 1}])

    def case_list_items_not_objects(self):
        self.list_case(body={"items": [1, "two", None, [3]]})

    def case_list_50_mib(self):
        # The listed items with 50 MiB beside them: read whole, nothing removed.
        big = (b'{"items": ' + json.dumps(self.base_list).encode() + b', "padding": "' +
               b"x" * (50 * MiB) + b'"}')
        self.set_list(bodyBase64=base64.b64encode(big).decode())
        self.resync_and_wait("Item is already cached: ")

    # Odd identifiers and URLs: cached or refused, but never outside the cache folder, and
    # their status reports name one item each.
    def odd_items_case(self, entries):
        self.cache.api.clear_requests()
        extra_list = list(self.base_list) + entries
        self.set_list(extra_list)
        ids = [e["id"] for e in entries]
        self.resync_and_wait("Successfully updated status of remote item",
                             before=self.count("Successfully updated status of remote item"))

        def reported():
            paths = {r["path"] for r in self.cache.api.requests() if r["method"] == "POST"}
            return len(paths) >= len(ids)
        wait_until(reported, "a report for every odd item", self.daemon)
        for r in self.cache.api.requests():
            if r["method"] == "POST" and r["path"].startswith("/caching/items/"):
                segment = r["path"][len("/caching/items/"):]
                self.assertNotIn("/", segment, r["path"])
                self.assertTrue(segment, r["path"])
        for item_id, (status, size, path) in (self.cache.rows() or {}).items():
            if status == 3:
                self.assertEqual(os.path.dirname(path), self.cache.cache_folder, item_id)
        # The list goes back to the baseline: the odd items go, the baseline stays.
        self.set_list(self.base_list)
        self.resync_and_wait("Item is already cached: ")
        wait_until(lambda: sorted(self.cache.rows() or {}) == sorted(self.base_ids),
                   "odd rows removed", self.daemon)

    def case_identifiers_with_separators(self):
        entries = []
        for n, item_id in enumerate(["a/b", "..", "%2F", "with space", "../../etc"]):
            name = "odd%d.bin" % n
            self.cache.add_file(item_id, name, b"odd" * (n + 1))
            entries.append({"id": item_id, "size": 3 * (n + 1), "url": self.cache.store.url(name)})
        self.odd_items_case(entries)

    def case_url_last_components(self):
        base = self.cache.store.url("")
        entries = [{"id": "u%d" % n, "size": 10, "url": base + tail}
                   for n, tail in enumerate(["a/..", "a/.", "", "a/", ".", ".."])]
        self.odd_items_case(entries)

    # Tokens: refused with the answer of a failed validation; the validation request stays
    # one path segment of the validation endpoint.
    def case_tokens(self):
        self.cache.api.clear_requests()
        for token in ["%25", "..", "%2E%2E", "a%2Fb", "x" * 3000]:
            status, _, body = self.cache.get("/%s/file.bin" % token)
            self.assertIn(status, (400, 404), token)
        for r in self.cache.api.requests():
            self.assertTrue(r["path"].startswith("/caching/validate/"), r["path"])
            self.assertNotIn("/", r["path"][len("/caching/validate/"):], r["path"])

    # Ranges: several or unsatisfiable ranges get 416 with the size; huge numbers never
    # wrap around into a valid range.
    def case_ranges(self):
        size = len(self.cache.items["1"][1])
        many = "bytes=" + ",".join("%d-%d" % (i, i) for i in range(10000))
        # Ten thousand ranges do not fit the server's header limit.
        status, _, _ = self.cache.get("/t1/f", {"Range": many})
        self.assertEqual(status, 431)
        for header in ["bytes=" + ",".join("%d-%d" % (i, i) for i in range(1500)),
                       "bytes=99999999999999999999999-", "bytes=0-99999999999999999999999",
                       "bytes=-99999999999999999999999", "bytes=18446744073709551615-1"]:
            status, headers, body = self.cache.get("/t1/f", {"Range": header})
            if status == 416:
                self.assertEqual(headers.get("Content-Range"), "bytes */%d" % size, header[:40])
            else:
                self.assertIn(status, (200, 206), header[:40])
                self.assertTrue(self.cache.items["1"][1].startswith(body) or
                                self.cache.items["1"][1].endswith(body), header[:40])

    # Requests over the server's limits get an answer that says so.
    def case_oversize_request(self):
        answer = raw_http(self.cache, b"GET /" + b"a" * (64 * 1024) + b"/x HTTP/1.1\r\n"
                          b"Host: x\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 431 "), answer[:80])
        answer = raw_http(self.cache, b"GET /t1/f HTTP/1.1\r\nHost: x\r\nX-Big: " +
                          b"b" * (64 * 1024) + b"\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 431 "), answer[:80])
        answer = raw_http(self.cache, b"\x16\x03\x01garbage\r\n\r\n")
        self.assertFalse(answer.startswith(b"HTTP/1.1 200"), answer[:80])

    # Control lines: an error for a line that is no request, the connection stays usable;
    # an oversize line closes it.
    def case_control_lines(self):
        for line in ["not json", "[1,2]", '{"method":"format"}', '{"method":7}', "{}"]:
            error, status = control(self.cache, line, '{"method":"reportStatus"}')
            self.assertIn("error", error, line)
            self.assertIn("reply", status, line)
        (closed,) = control(self.cache, b"x" * (70 * 1024) + b"\n")
        self.assertIsNone(closed)

    # Settings: a damaged file, wrong types and replacements under the daemon's writes.
    def settings_back(self):
        self.cache.root.write_settings(self.cache.settings())
        time.sleep(0.5)  # the file watch delivers the change; then the state is checked

    def case_settings_damaged(self):
        path = self.cache.root.domain_file
        for damage in [b"<?xml version='1.0'?><plist><dict><key>enable", b"\x00" * 64,
                       b"bplist00" + os.urandom(200)]:
            tmp = path + ".bad"
            with open(tmp, "wb") as f:
                f.write(damage)
            os.rename(tmp, path)
            time.sleep(0.3)
            self.assertTrue(self.daemon.running(), self.daemon.output()[-3000:])
        self.settings_back()

    def case_settings_damaged_then_rewritten(self):
        # Caught half-way by a writer that truncates and writes in place: the daemon keeps the
        # last settings read and never writes over the file nor sets it aside; once whole again
        # the file is the administrator's, with the daemon's own key (the address, looked at
        # every 5 s) merged in.
        path = self.cache.root.domain_file
        folder = os.path.dirname(path)
        whole = plistlib.dumps(self.cache.settings())
        before = self.count("cannot be read")
        with open(path, "wb") as f:
            f.write(whole[:len(whole) // 2])
            f.flush()
            wait_until(lambda: self.count("cannot be read") > before, "damage seen", self.daemon)
            status, _, _ = self.cache.fetch("1")
            self.assertEqual(status, 200)  # the settings in force are the last ones read
            f.write(whole[len(whole) // 2:])
        wait_until(lambda: "address" in self.cache.root.read_plist(path), "address merged",
                   self.daemon, timeout=20)
        settings = self.cache.root.read_plist(path)
        self.assertEqual(settings["volume"], self.cache.volume)
        self.assertEqual(settings["port"], self.cache.port)
        self.assertEqual([n for n in os.listdir(folder) if ".damaged" in n], [])

    def case_settings_fifo(self):
        # Opening a FIFO for reading waits for a writer: the daemon never opens one, and its
        # main and transfer threads go on with the last settings read.
        path = self.cache.root.domain_file
        before = self.count("cannot be read (not a regular file)")
        os.mkfifo(path + ".fifo")
        os.rename(path + ".fifo", path)
        wait_until(lambda: self.count("cannot be read (not a regular file)") > before,
                   "FIFO seen", self.daemon)
        status, _, _ = self.cache.fetch("1")
        self.assertEqual(status, 200)
        (reply,) = control(self.cache, '{"method":"reportStatus"}')
        self.assertIn("reply", reply)
        self.settings_back()
        self.assertTrue(os.path.isfile(path))

    def case_settings_wrong_types(self):
        self.cache.root.write_settings(self.cache.settings(enable="maybe", port=[1],
                                                           time="always"))
        time.sleep(0.5)
        self.assertTrue(self.daemon.running(), self.daemon.output()[-3000:])
        self.settings_back()

    def case_settings_replaced_while_written(self):
        errors = []

        def writer():
            for n in range(15):
                r = self.cache.ctl(QVCACHECTL, "defaults", "write", "key%d" % n, "-int", str(n))
                if r.returncode != 0:
                    errors.append(r.stderr)
        t = threading.Thread(target=writer)
        t.start()
        for _ in range(30):
            self.cache.root.write_settings(self.cache.settings())
        t.join()
        self.assertEqual(errors, [])
        settings = self.cache.root.read_plist(self.cache.root.domain_file)
        self.assertEqual(settings["volume"], self.cache.volume)
        self.settings_back()

    # The management API: slow answers do not hold up the content server; a dropped
    # connection and an untrusted certificate are errors of the list call.
    def case_api_slow(self):
        self.set_list(body={"items": self.base_list}, delay=4)
        before = self.count("Item is already cached: ")
        self.cache.ctl(QVCACHECTL, "resync")
        started = time.monotonic()
        for i in self.base_ids:
            status, _, _ = self.cache.fetch(i)  # validations are not behind the slow list
            self.assertEqual(status, 200)
        self.assertLess(time.monotonic() - started, 4)
        wait_until(lambda: self.count("Item is already cached: ") > before, "slow list",
                   self.daemon)

    def case_api_drops(self):
        self.list_case(drop=True)

    def case_api_untrusted_certificate(self):
        self.daemon.stop()
        self.daemon = self.cache.start(DAEMON, QV_CA_FILE=self.cache.api.other_ca_file)
        self.daemon.wait_for_line("🚨 getAvailableItems error: ", timeout=60)
        wait_until(self.cache.listening, "content server", self.daemon)
        # Validations go to the same untrusted server: devices are refused, nothing is lost.
        status, _, _ = self.cache.fetch("1")
        self.assertEqual(status, 400)
        self.assertEqual({i: self.cache.rows()[i] for i in self.base_ids}, self.base_rows)
        self.daemon.stop()
        self.daemon = self.cache.start(DAEMON)
        wait_until(self.cache.listening, "content server", self.daemon)

    def test_bad_input_table(self):
        cases = sorted(name for name in dir(self) if name.startswith("case_"))
        for name in cases:
            with self.subTest(name[len("case_"):]):
                getattr(self, name)()
                self.assert_nothing_lost(name)


if __name__ == "__main__":
    run_tests(globals(), "daemon", "qvcachectl")
