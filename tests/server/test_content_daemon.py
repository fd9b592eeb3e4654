"""The built daemon's content server end to end: tokens validated by the management API
stand-in over HTTPS, items found in the daemon's own item database, and a rebuild when the
deployment writes a new port into the settings domain."""

import hashlib
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qvtest.clients import accepts, http_get as get  # noqa: E402
from qvtest.daemon import Daemon, closed_port, run_tests, wait_until, write_item_rows  # noqa: E402
from qvtest.world import WorldCase  # noqa: E402

DAEMON = None
SCHEMA = None


class ContentDaemon(WorldCase):
    prefix = "qv-server-"

    def setUp(self):
        super().setUp()
        self.api.add_route("GET", prefix="/caching/validate/good", body={"mediaId": "m1"})
        self.api.add_route("GET", prefix="/caching/validate/numeric", body={"mediaId": 7})
        self.api.add_route("GET", prefix="/caching/validate/", status=404,
                           body={"error": "unknown token"})
        self.content = os.urandom(700000)  # streamed: above 512 KiB
        self.small = b"a small cached file"
        files = os.path.join(self.work.name, "CacheItems")
        os.makedirs(files)
        big = os.path.join(files, "Course Book.epub")
        small = os.path.join(files, "notes.txt")
        with open(big, "wb") as f:
            f.write(self.content)
        with open(small, "wb") as f:
            f.write(self.small)
        write_item_rows(self.root.item_database, SCHEMA,
                        [("m1", "Course Book.epub", 0, 3, len(self.content), big),
                         ("7", "notes.txt", 0, 3, len(self.small), small)])
        self.port = closed_port()
        self.root.write_settings({"port": self.port})
        self.daemon = Daemon(DAEMON, self.root, self.world.env()).start()
        self.addCleanup(self.daemon.stop)
        self.wait_listening(self.port)

    def wait_listening(self, port):
        wait_until(lambda: accepts(port), "listening on %d" % port, self.daemon, timeout=15)

    def validations(self):
        return [r["path"] for r in self.api.requests() if "/caching/validate/" in r["path"]]

    def test_serves_a_validated_item(self):
        status, headers, body = get(self.port, "/good/book.epub")
        self.assertEqual(status, 200, self.daemon.output())
        self.assertEqual(hashlib.sha256(body).digest(), hashlib.sha256(self.content).digest())
        self.assertEqual(headers["Content-Length"], str(len(self.content)))
        self.assertEqual(headers["Content-Disposition"], 'attachment; filename="Course Book.epub"')
        self.assertEqual(headers["Content-Type"], "application/epub+zip")
        self.daemon.wait_for_line("QV Upload file completed: Course Book.epub (")

        # A numeric identifier names the item by its decimal digits.
        status, headers, body = get(self.port, "/numeric/n.txt", {"Range": "bytes=2-6"})
        self.assertEqual((status, body), (206, self.small[2:7]))
        self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")

    def test_validation_requests(self):
        get(self.port, "/good/a.pkg")
        get(self.port, "/good/a.pkg")
        # A token with an escaped "%" and "+" stays one path segment of the endpoint.
        status, _, body = get(self.port, "/bad%25x+y/a.pkg")
        self.assertEqual((status, body), (400, b"Failed to validate the media token"))
        self.daemon.wait_for_line("authenticateToken error: ")
        paths = self.validations()
        # Never answered from a cache: both validations of the same token went out.
        self.assertEqual(paths[:2], ["/caching/validate/good", "/caching/validate/good"])
        segment = paths[2][len("/caching/validate/"):]
        self.assertTrue(paths[2].startswith("/caching/validate/"), paths[2])
        self.assertNotIn("/", segment)
        self.assertEqual(urllib.parse.unquote(segment), "bad%x+y")
        sent = [r for r in self.api.requests() if r["path"].startswith("/caching/validate/")]
        self.assertNotIn("k3Y9xQ2z", repr(sent[0]["query"]))

    def test_rebuild_on_a_new_port(self):
        new_port = closed_port()
        self.root.write_settings({"port": new_port})
        self.daemon.wait_for_line("QV : Rebuilding Server")
        self.wait_listening(new_port)
        self.assertFalse(accepts(self.port))
        status, _, body = get(new_port, "/numeric/n.txt")
        self.assertEqual((status, body), (200, self.small))


if __name__ == "__main__":
    run_tests(globals(), "daemon", "schema")
