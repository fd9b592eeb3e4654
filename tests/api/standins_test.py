"""The stand-ins themselves: route matching, recording, the content store's modes."""

import http.client
import json
import os
import ssl
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from qvtest.content_store import ContentStore  # noqa: E402
from qvtest.standin import ApiStandIn  # noqa: E402


class ApiStandInTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.api = ApiStandIn(cls.folder.name).start()

    @classmethod
    def tearDownClass(cls):
        cls.api.stop()
        cls.folder.cleanup()

    def setUp(self):
        self.api.set_routes([])
        self.api.clear_requests()

    def connection(self, ca=None):
        context = ssl.create_default_context(cafile=ca or self.api.ca_file)
        return http.client.HTTPSConnection("127.0.0.1", self.api.port, context=context, timeout=10)

    def test_first_matching_route_answers_and_times_runs_out(self):
        self.api.add_route("GET", path="/a", status=201, body={"n": 1}, times=1)
        self.api.add_route("*", prefix="/a", status=404, content_type="text/html", body="<p>")
        c = self.connection()
        answers = []
        for _ in range(2):
            c.request("GET", "/a?x=1")
            r = c.getresponse()
            answers.append((r.status, r.getheader("Content-Type"), r.read()))
        c.request("PUT", "/zzz", body=b"k=v")
        r = c.getresponse()
        answers.append((r.status, r.getheader("Content-Type"), r.read()))
        self.assertEqual(answers, [(201, "application/json", b'{"n": 1}'),
                                   (404, "text/html", b"<p>"),
                                   (200, "application/json", b"{}")])
        recorded = self.api.requests()
        self.assertEqual([(q["method"], q["path"], q["query"]) for q in recorded],
                         [("GET", "/a", "x=1"), ("GET", "/a", "x=1"), ("PUT", "/zzz", "")])
        self.assertEqual(recorded[2]["body"], "k=v")

    def test_drop_closes_without_an_answer(self):
        self.api.add_route(path="/gone", drop=True)
        c = self.connection()
        c.request("GET", "/gone")
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            c.getresponse()

    def test_redirects_carry_their_location(self):
        self.api.add_route(path="/found", location="https://elsewhere/x")
        self.api.add_route(path="/temporary", location="/y", status=307)
        c = self.connection()
        answers = []
        for path in ("/found", "/temporary"):
            c.request("GET", path)
            r = c.getresponse()
            r.read()
            answers.append((r.status, r.getheader("Location")))
        self.assertEqual(answers, [(302, "https://elsewhere/x"), (307, "/y")])

    def test_partial_answer_closes_or_resets_after_its_bytes(self):
        self.api.add_route(path="/cut", body="0123456789", content_type="text/plain", partial=4)
        self.api.add_route(path="/reset", body="0123456789", content_type="text/plain",
                           partial=4, reset=True)
        c = self.connection()
        c.request("GET", "/cut")
        r = c.getresponse()
        self.assertEqual(r.getheader("Content-Length"), "10")
        with self.assertRaises(http.client.IncompleteRead) as cut:
            r.read()
        self.assertEqual(cut.exception.partial, b"0123")
        c = self.connection()
        c.request("GET", "/reset")
        r = c.getresponse()
        with self.assertRaises((http.client.IncompleteRead, ConnectionResetError)):
            r.read()

    def test_reused_matches_by_place_on_the_connection_and_connections_are_numbered(self):
        self.api.add_route(path="/k", reused=True, drop=True)
        self.api.add_route(path="/k", body="first", content_type="text/plain",
                           chunk_delay=0.01)
        c = self.connection()
        c.request("GET", "/k")
        self.assertEqual(c.getresponse().read(), b"first")
        c.request("GET", "/k")
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            c.getresponse()
        c = self.connection()
        c.request("GET", "/k")
        self.assertEqual(c.getresponse().read(), b"first")
        numbers = [q["connection"] for q in self.api.requests()]
        self.assertEqual(len(numbers), 3)
        self.assertEqual(numbers[0], numbers[1])
        self.assertGreater(numbers[2], numbers[1])

    def test_a_client_trusting_another_ca_is_refused(self):
        c = self.connection(ca=self.api.other_ca_file)
        with self.assertRaises(ssl.SSLError):
            c.request("GET", "/")
        self.assertEqual(self.api.requests(), [])


class ContentStoreTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        with open(os.path.join(cls.folder.name, "f.bin"), "wb") as f:
            f.write(bytes(range(256)) * 16)
        cls.store = ContentStore(cls.folder.name).start()

    @classmethod
    def tearDownClass(cls):
        cls.store.stop()
        cls.folder.cleanup()

    def get(self, path):
        c = http.client.HTTPConnection("127.0.0.1", self.store.port, timeout=10)
        c.request("GET", path)
        r = c.getresponse()
        try:
            body = r.read()
        except http.client.IncompleteRead as e:
            body = e.partial
        return r.status, r.getheader("Content-Length"), body

    def test_modes(self):
        data = bytes(range(256)) * 16
        self.assertEqual(self.get("/f.bin"), (200, str(len(data)), data))
        self.assertEqual(self.get("/slow/1/f.bin"), (200, str(len(data)), data))
        self.assertEqual(self.get("/nolength/f.bin"), (200, None, data))
        status, length, body = self.get("/broken/f.bin")
        self.assertEqual((status, length), (200, str(len(data))))
        self.assertEqual(body, data[: len(data) // 2])
        self.assertEqual(self.get("/status/404/f.bin")[0], 404)
        self.assertEqual(self.get("/missing")[0], 404)
        self.assertEqual(self.get("/../" + os.path.basename(self.folder.name))[0], 404)
        self.assertEqual(len(self.store.requests()), 7)


if __name__ == "__main__":
    unittest.main()
