"""The built daemon keeps devices from holding each other up at the management API: one
device's validations go out a few at a time (the rest wait or are answered 503), a device
that hangs up takes its waiting validations with it, and a management API that never
answers fails each validation after the transport's silence time-out without leaving
descriptors behind. The stand-in answers invalid tokens slowly or not at all."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qvtest.clients import accepts, answer_head, answer_heads, connect_from  # noqa: E402
from qvtest.daemon import Daemon, closed_port, run_tests, wait_until, write_item_rows  # noqa: E402
from qvtest.world import WorldCase  # noqa: E402

DAEMON = None
SCHEMA = None
API_DELAY = 1.0  # seconds per answer to an invalid token
SILENCE = 2  # the transport's silence time-out, lowered for the test


class DeviceLimits(WorldCase):
    prefix = "qv-devices-"

    def setUp(self):
        super().setUp()
        self.api.add_route("GET", prefix="/caching/validate/good", body={"mediaId": "m1"})
        self.api.add_route("GET", prefix="/caching/validate/hang", hang=True)
        self.api.add_route("GET", prefix="/caching/validate/", status=404, delay=API_DELAY,
                           body={"error": "unknown token"})
        self.content = b"the granted file"
        path = os.path.join(self.work.name, "f.bin")
        with open(path, "wb") as f:
            f.write(self.content)
        write_item_rows(self.root.item_database, SCHEMA,
                        [("m1", "f.bin", 0, 3, len(self.content), path)])
        self.port = closed_port()
        self.root.write_settings({"port": self.port})
        env = self.world.env(QV_API_IDLE_TIMEOUT=str(SILENCE))
        self.daemon = Daemon(DAEMON, self.root, env).start()
        self.addCleanup(self.daemon.stop)
        self.sockets = []
        self.addCleanup(lambda: [s.close() for s in self.sockets])
        wait_until(lambda: accepts(self.port), "listening", self.daemon, timeout=30)
        self.assertEqual(self.fetch_good("127.0.0.1"), 200)  # the API connection is warm

    def send(self, address, path):
        s = connect_from(address, self.port, path)
        self.sockets.append(s)
        return s

    def fetch_good(self, address):
        s = self.send(address, "/good/f.bin")
        return answer_head(s)[0]

    def validations(self, prefix):
        return [r for r in self.api.requests()
                if r["path"].startswith("/caching/validate/" + prefix)]

    def test_one_device_does_not_hold_up_another(self):
        flood = [self.send("127.0.0.2", "/bad%d/f.bin" % i) for i in range(200)]
        wait_until(lambda: len(self.validations("bad")) >= 1, "a validation", self.daemon,
                   timeout=30, step=0.02)
        self.assertEqual(self.fetch_good("127.0.0.3"), 200)
        # The other device's answer came while the first one's validations were still going
        # out a few at a time, not after a lane full of them.
        self.assertLessEqual(len(self.validations("bad")), 12)

        answers = answer_heads(flood)
        got = [status for status, _ in answers.values()]
        counts = {code: got.count(code) for code in set(got)}
        self.assertEqual(sum(counts.values()), 200, counts)
        self.assertGreaterEqual(counts.get(400, 0), 20, counts)  # went out, or waited
        self.assertGreaterEqual(counts.get(503, 0), 100, counts)  # refused at once
        self.assertEqual(counts.get(400, 0) + counts.get(503, 0), 200, counts)
        for code, head in answers.values():
            if code == 503:
                self.assertIn(b"\r\nRetry-After: 1\r\n", head)
        self.assertEqual(len(self.validations("bad")), counts[400])

    def test_a_device_that_hangs_up_takes_its_validations_along(self):
        for s in self.sockets:
            s.close()
        self.sockets.clear()
        for i in range(60):
            self.send("127.0.0.4", "/gone%d/f.bin" % i).close()
        # Every connection, waiting or not, is given back as soon as the device hangs up.
        wait_until(lambda: self.daemon.connections_on(self.port) == 0, "connections closed",
                   self.daemon, timeout=30, step=0.02)
        # The device's requests are taken in order: once this one went out, every earlier
        # one had gone out or been dropped.
        probe = self.send("127.0.0.4", "/probe/f.bin")
        self.assertEqual(answer_head(probe, timeout=30)[0], 400, self.daemon.output()[-3000:])
        self.assertLessEqual(len(self.validations("gone")), 8)

    def test_a_hanging_api_fails_validations_after_its_silence(self):
        before = self.daemon.descriptors()
        hung = [self.send("127.0.0.5", "/hang%d/f.bin" % i) for i in range(6)]
        started = time.monotonic()
        got = [status for status, _ in answer_heads(hung, timeout=40).values()]
        self.assertEqual(sorted(got), [400] * 6, self.daemon.output()[-3000:])
        # Two rounds of four at most, each ended by the silence time-out.
        self.assertGreaterEqual(time.monotonic() - started, SILENCE)
        for s in hung:
            s.close()
        self.sockets.clear()
        # Nothing is left of the hung validations: the transfers that timed out closed their
        # connections to the API.
        wait_until(lambda: self.daemon.descriptors() <= before, "descriptors back to %d (now %d)"
                   % (before, self.daemon.descriptors()), self.daemon, timeout=30, step=0.02)
        self.assertEqual(self.fetch_good("127.0.0.5"), 200)


if __name__ == "__main__":
    run_tests(globals(), "daemon", "schema")
