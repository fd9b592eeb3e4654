"""The built daemon keeps devices from holding each other up at the management API: one
device's validations go out a few at a time (the rest wait or are answered 503), a device
that hangs up takes its waiting validations with it, and a management API that never
answers fails each validation after the transport's silence time-out without leaving
descriptors behind. The stand-in answers invalid tokens slowly or not at all."""

import argparse
import os
import select
import socket
import sqlite3
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qvtest.clients import connect_from  # noqa: E402
from qvtest.daemon import Daemon, Root, closed_port  # noqa: E402
from qvtest.standin import ApiStandIn  # noqa: E402

DAEMON = None
SCHEMA = None
API_DELAY = 1.0  # seconds per answer to an invalid token
SILENCE = 2  # the transport's silence time-out, lowered for the test


def wait_until(predicate, what, daemon, timeout=30):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("%s did not happen; lines:\n%s" % (what, daemon.output()[-5000:]))
        time.sleep(0.02)


def status_of(s, timeout=20):
    """The status of the answer on `s` (None when the connection ended first), and its
    head."""
    s.settimeout(timeout)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                return None, data
            data += chunk
    except OSError:
        return None, data
    return int(data.split(b" ", 2)[1]), data


def statuses(sockets, timeout=30):
    """The status of the answer on each socket, read side by side."""
    out, heads, pending = {}, {}, {s: b"" for s in sockets}
    deadline = time.monotonic() + timeout
    while pending and time.monotonic() < deadline:
        ready, _, _ = select.select(list(pending), [], [], 0.2)
        for s in ready:
            chunk = s.recv(4096)
            pending[s] += chunk
            if not chunk or b"\r\n\r\n" in pending[s]:
                data = pending.pop(s)
                out[s] = int(data.split(b" ", 2)[1]) if data else None
                heads[s] = data
    return out, heads


class DeviceLimits(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="qv-devices-")
        self.addCleanup(self.work.cleanup)
        self.api = ApiStandIn(os.path.join(self.work.name, "api")).start()
        self.addCleanup(self.api.stop)
        self.api.add_route("GET", prefix="/caching/validate/good", body={"mediaId": "m1"})
        self.api.add_route("GET", prefix="/caching/validate/hang", hang=True)
        self.api.add_route("GET", prefix="/caching/validate/", status=404, delay=API_DELAY,
                           body={"error": "unknown token"})
        self.root = Root()
        self.addCleanup(self.root.__exit__, None, None, None)
        self.content = b"the granted file"
        path = os.path.join(self.work.name, "f.bin")
        with open(path, "wb") as f:
            f.write(self.content)
        os.makedirs(self.root.support_folder, exist_ok=True)
        db = sqlite3.connect(os.path.join(self.root.support_folder, "QVCachingItems.db"))
        with open(SCHEMA) as f:
            db.executescript(f.read())
        db.execute("INSERT INTO items (id, fileName, lastModified, status, size, path) "
                   "VALUES ('m1', 'f.bin', 0, 3, ?, ?)", (len(self.content), path))
        db.commit()
        db.close()
        self.port = closed_port()
        self.root.write_settings({"port": self.port})
        env = {"QV_API_BASE_URL": self.api.base_url, "QV_API_COMPANY_ID": "123456",
               "QV_API_KEY": "k3Y9xQ2z", "QV_CA_FILE": self.api.ca_file,
               "QV_API_IDLE_TIMEOUT": str(SILENCE)}
        self.daemon = Daemon(DAEMON, self.root, env).start()
        self.addCleanup(self.daemon.stop)
        self.sockets = []
        self.addCleanup(lambda: [s.close() for s in self.sockets])
        wait_until(self.listening, "listening", self.daemon)
        self.assertEqual(self.fetch_good("127.0.0.1"), 200)  # the API connection is warm

    def listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=2).close()
            return True
        except OSError:
            return False

    def send(self, address, path):
        s = connect_from(address, self.port, path)
        self.sockets.append(s)
        return s

    def fetch_good(self, address):
        s = self.send(address, "/good/f.bin")
        return status_of(s)[0]

    def validations(self, prefix):
        return [r for r in self.api.requests()
                if r["path"].startswith("/caching/validate/" + prefix)]

    def test_one_device_does_not_hold_up_another(self):
        flood = [self.send("127.0.0.2", "/bad%d/f.bin" % i) for i in range(200)]
        wait_until(lambda: len(self.validations("bad")) >= 1, "a validation", self.daemon)
        self.assertEqual(self.fetch_good("127.0.0.3"), 200)
        # The other device's answer came while the first one's validations were still going
        # out a few at a time, not after a lane full of them.
        self.assertLessEqual(len(self.validations("bad")), 12)

        got, heads = statuses(flood)
        counts = {code: list(got.values()).count(code) for code in set(got.values())}
        self.assertEqual(sum(counts.values()), 200, counts)
        self.assertGreaterEqual(counts.get(400, 0), 20, counts)  # went out, or waited
        self.assertGreaterEqual(counts.get(503, 0), 100, counts)  # refused at once
        self.assertEqual(counts.get(400, 0) + counts.get(503, 0), 200, counts)
        for s, code in got.items():
            if code == 503:
                self.assertIn(b"\r\nRetry-After: 1\r\n", heads[s])
        self.assertEqual(len(self.validations("bad")), counts[400])

    def test_a_device_that_hangs_up_takes_its_validations_along(self):
        for s in self.sockets:
            s.close()
        self.sockets.clear()
        for i in range(60):
            self.send("127.0.0.4", "/gone%d/f.bin" % i).close()
        # Every connection, waiting or not, is given back as soon as the device hangs up.
        wait_until(lambda: self.daemon.connections_on(self.port) == 0, "connections closed",
                   self.daemon)
        # The device's requests are taken in order: once this one went out, every earlier
        # one had gone out or been dropped.
        probe = self.send("127.0.0.4", "/probe/f.bin")
        self.assertEqual(status_of(probe, timeout=30)[0], 400, self.daemon.output()[-3000:])
        self.assertLessEqual(len(self.validations("gone")), 8)

    def test_a_hanging_api_fails_validations_after_its_silence(self):
        before = self.daemon.descriptors()
        hung = [self.send("127.0.0.5", "/hang%d/f.bin" % i) for i in range(6)]
        started = time.monotonic()
        got, _ = statuses(hung, timeout=40)
        self.assertEqual(sorted(got.values()), [400] * 6, self.daemon.output()[-3000:])
        # Two rounds of four at most, each ended by the silence time-out.
        self.assertGreaterEqual(time.monotonic() - started, SILENCE)
        for s in hung:
            s.close()
        self.sockets.clear()
        # Nothing is left of the hung validations: the transfers that timed out closed their
        # connections to the API.
        wait_until(lambda: self.daemon.descriptors() <= before, "descriptors back to %d (now %d)"
                   % (before, self.daemon.descriptors()), self.daemon)
        self.assertEqual(self.fetch_good("127.0.0.5"), 200)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--schema", required=True)
    args, rest = parser.parse_known_args()
    DAEMON = args.daemon
    SCHEMA = args.schema
    unittest.main(argv=[sys.argv[0]] + rest)
