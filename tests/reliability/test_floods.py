"""Floods against the daemon, with the figures they leave:

  - idle connections, with a low descriptor limit: the daemon keeps its connection budget,
    closing the connections that have waited longest for a request to make room, so that
    during the flood devices are served, a settings rewrite is read (the server moves to the
    new port), the item database takes a new item, and the control socket answers; once the
    flood is gone devices are served as before;
  - requests with invalid tokens from one address at a slow management API, and requests
    sent and abandoned from another: a valid device from a third address is served
    throughout, and the abandoned validations never reach the API.

Each prints its figures (connections held, valid requests served during and after,
descriptors and memory before and after) on standard error."""

import os
import resource
import select
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Cache  # noqa: E402
from qvtest.clients import (answer_heads, below_ephemeral_port, connect_from,  # noqa: E402
                            fetch_from)
from qvtest.daemon import figures, run_tests, wait_until  # noqa: E402

DAEMON = None
QVCACHECTL = None

# The daemon's descriptor limit in the idle flood, and the budget it leaves for devices:
# the limit less the reserve (at most half the limit: 256 here) and the 32 files open for
# answers at most.
NOFILE = (256, 512)
BUDGET = 512 - 256 - 32


def still_open(sockets):
    """How many of `sockets` the other side has not closed (nothing is ever sent on them, so
    a readable one is closed)."""
    poller = select.poll()
    for s in sockets:
        poller.register(s, select.POLLIN)
    return len(sockets) - len(poller.poll(0))


class Floods(unittest.TestCase):
    def setUp(self):
        # This process holds the flood's connections.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        self.room = min(hard, 1 << 20) - 200
        self.cache = Cache(prefix="qv-flood-")
        self.addCleanup(self.cache.close)
        self.sockets = []
        self.addCleanup(lambda: [s.close() for s in self.sockets])

    def descriptors(self):
        """The daemon's descriptors, less its kept-alive connections to the management API: each
        worker that validated a request may keep one for the next."""
        return self.daemon.descriptors() - self.daemon.connections_on(self.cache.api.port,
                                                                      remote=True)

    def start(self, extra_routes=(), **kwargs):
        self.cache.add_file("1", "one.bin", os.urandom(300000))
        self.cache.api.set_routes(self.cache.routes(extra=extra_routes))
        self.cache.root.write_settings(self.cache.settings())
        self.daemon = self.cache.start(DAEMON, **kwargs)
        wait_until(lambda: (self.cache.rows() or {}).get("1", (0,))[0] == 3, "item 1 cached",
                   self.daemon)
        wait_until(self.cache.listening, "content server", self.daemon)
        self.assertEqual(self.cache.fetch("1")[0], 200)

    def test_idle_flood_with_a_low_descriptor_limit(self):
        self.start(nofile=NOFILE, QV_REQUEST_TIMEOUT="60", QV_IDLE_TIMEOUT="60")
        with open("/proc/%d/limits" % self.daemon.pid) as f:
            limit = [line.split()[3:5] for line in f if line.startswith("Max open files")][0]
        self.assertEqual(limit, ["512", "512"], "the soft limit was not raised to the hard one")
        fds_before, mem_before = self.descriptors(), self.daemon.memory_kib()
        old_port = self.cache.port

        flood = min(1500, self.room)
        for _ in range(flood):
            self.sockets.append(connect_from("127.0.0.1", old_port))
        wait_until(lambda: still_open(self.sockets) <= BUDGET, "connections beyond the budget "
                   "closed", self.daemon)
        held = still_open(self.sockets)
        self.assertGreater(held, BUDGET // 2)

        # The control socket answers.
        r = self.cache.ctl(QVCACHECTL, "status")
        self.assertEqual(r.returncode, 0, r.stderr)
        # A settings rewrite is read: the server moves to the new port.
        self.cache.port = below_ephemeral_port()
        self.cache.root.write_settings(self.cache.settings())
        wait_until(self.cache.listening, "listening on the new port", self.daemon)
        # The item database takes a new item.
        self.cache.add_file("2", "two.bin", os.urandom(100000))
        self.cache.api.set_routes(self.cache.routes())
        r = self.cache.ctl(QVCACHECTL, "resync")
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_until(lambda: (self.cache.rows() or {}).get("2", (0,))[0] == 3,
                   "item 2 cached during the flood", self.daemon)
        # The connections that have waited longest for a request make room for devices.
        served_during = sum(fetch_from("127.0.0.1", self.cache.port, "/t1/f") == 200
                            for _ in range(5))
        self.assertEqual(served_during, 5)
        self.assertTrue(self.daemon.running())
        self.assertNotIn("startListening error", self.daemon.output())
        fds_during = self.descriptors()

        for s in self.sockets:
            s.close()
        self.sockets.clear()
        wait_until(lambda: fetch_from("127.0.0.1", self.cache.port, "/t2/f") == 200,
                   "a device served after the flood", self.daemon)
        served_after = sum(fetch_from("127.0.0.1", self.cache.port, "/t%d/f" % (i % 2 + 1))
                           == 200 for i in range(10))
        self.assertEqual(served_after, 10)
        wait_until(lambda: self.daemon.connections_on(old_port) == 0, "flood connections "
                   "closed", self.daemon)
        # Closed connections may take a moment to leave on a loaded machine.
        wait_until(lambda: self.descriptors() <= fds_before + 8, "descriptors back",
                   self.daemon, timeout=20)
        fds_after, mem_after = self.descriptors(), self.daemon.memory_kib()
        figures("idle flood", limit=NOFILE[1], budget=BUDGET, flood=flood, held=held,
                served_during="%d/5" % served_during, served_after="%d/10" % served_after,
                fds_before=fds_before, fds_during=fds_during, fds_after=fds_after,
                rss_kib_before=mem_before, rss_kib_after=mem_after)

    def test_invalid_tokens_and_abandoned_requests_from_other_devices(self):
        self.start(extra_routes=[{"method": "GET", "prefix": "/caching/validate/bad",
                                  "status": 404, "delay": 0.5, "body": {"error": "unknown"}},
                                 {"method": "GET", "prefix": "/caching/validate/gone",
                                  "status": 404, "delay": 0.5, "body": {"error": "unknown"}}])
        fds_before, mem_before = self.descriptors(), self.daemon.memory_kib()
        port = self.cache.port
        bad = min(1000, self.room // 2)
        abandoned = min(1500, self.room // 2)
        for i in range(bad):
            self.sockets.append(connect_from("127.0.0.2", port, "/bad%d/f" % i))
        for i in range(abandoned):
            connect_from("127.0.0.4", port, "/gone%d/f" % i).close()
        waits, served_during = [], 0
        for _ in range(5):
            started = time.monotonic()
            served_during += fetch_from("127.0.0.3", port, "/t1/f") == 200
            waits.append(time.monotonic() - started)
        self.assertEqual(served_during, 5)

        answers = [status for status, _ in answer_heads(self.sockets, timeout=60).values()]
        self.assertEqual(len(answers), bad)
        refused, failed = answers.count(503), answers.count(400)
        self.assertEqual(refused + failed, bad)
        sent = [r["path"] for r in self.cache.api.requests()]
        bad_sent = sum(p.startswith("/caching/validate/bad") for p in sent)
        gone_sent = sum(p.startswith("/caching/validate/gone") for p in sent)
        self.assertEqual(bad_sent, failed)
        # Each device has 4 sent at a time, and a few more may go out before the daemon sees
        # the hang-up on a loaded machine; without the withdrawal all of them would.
        self.assertLessEqual(gone_sent, 50)
        for s in self.sockets:
            s.close()
        self.sockets.clear()
        served_after = sum(fetch_from("127.0.0.2", port, "/t1/f") == 200 for _ in range(5))
        self.assertEqual(served_after, 5)
        wait_until(lambda: self.daemon.connections_on(port) == 0, "connections closed",
                   self.daemon)
        # Closed connections may take a moment to leave on a loaded machine.
        wait_until(lambda: self.descriptors() <= fds_before + 8, "descriptors back",
                   self.daemon, timeout=20)
        fds_after, mem_after = self.descriptors(), self.daemon.memory_kib()
        figures("token flood", invalid=bad, refused_503=refused, answered_400=failed,
                abandoned=abandoned, abandoned_sent=gone_sent,
                served_during="%d/5" % served_during,
                longest_wait_s="%.2f" % max(waits), served_after="%d/5" % served_after,
                fds_before=fds_before, fds_after=fds_after, rss_kib_before=mem_before,
                rss_kib_after=mem_after)


if __name__ == "__main__":
    run_tests(globals(), "daemon", "qvcachectl")
