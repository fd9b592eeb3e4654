"""The "downloadRateLimit" setting on loopback: all downloads together keep to it, a change
reaches the transfers already running, and the token validations of devices are not held up
by it. Prints the fill's figures on standard error."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Cache  # noqa: E402
from qvtest.daemon import figures, run_tests, wait_until  # noqa: E402

DAEMON = None
QVCACHECTL = None
MIB = 1024 * 1024


class RateLimit(unittest.TestCase):
    def make_cache(self, big_items, size):
        cache = Cache(prefix="qv-rate-")
        self.addCleanup(cache.close)
        cache.add_file("1", "small.bin", os.urandom(4096))
        for i in range(big_items):
            cache.add_file(str(i + 2), "big-%d.bin" % i, os.urandom(size))
        cache.api.set_routes(cache.routes())
        return cache

    def cached(self, cache, ids=None):
        rows = cache.rows() or {}
        ids = list(cache.items) if ids is None else ids
        return all(i in rows and rows[i][0] == 3 for i in ids)

    def test_the_fill_keeps_to_the_rate_and_devices_are_served_meanwhile(self):
        cache = self.make_cache(8, 4 * MIB)  # 32 MiB at 4 MiB/s
        cache.root.write_settings(cache.settings(downloadRateLimit=4 * MIB))
        d = cache.start(DAEMON)
        d.wait_for_line("Downloads limited to %d bytes per second" % (4 * MIB))
        d.wait_for_line("Adding item to download queue")
        started = time.monotonic()

        # The small item's turn comes among the big ones; then a device asks for it while the
        # fill goes on: its validation does not wait for the downloads.
        wait_until(lambda: self.cached(cache, ["1"]), "the small item cached", d, timeout=30)
        wait_until(cache.listening, "content server", d)
        asked = time.monotonic()
        status, _, body = cache.fetch("1")
        answered = time.monotonic()
        self.assertEqual((status, body), (200, cache.items["1"][1]))
        self.assertFalse(self.cached(cache), "the fill ended before the device was answered")

        wait_until(lambda: self.cached(cache), "every item cached", d, timeout=60, step=0.02)
        elapsed = time.monotonic() - started
        figures("rate_limit", limit_bytes_per_s=4 * MIB, fill_bytes=32 * MIB + 4096,
                fill_s="%.2f" % elapsed, expected_s="8.00",
                device_answer_s="%.3f" % (answered - asked))
        self.assertGreaterEqual(elapsed, 8 * 0.8, "faster than the limit")
        # Slower only by what a loaded machine adds; the figure above is the measurement.
        self.assertLessEqual(elapsed, 8 * 2, "far slower than the limit")
        for item_id, (name, data) in cache.items.items():
            with open(os.path.join(cache.cache_folder, name), "rb") as f:
                self.assertEqual(f.read(), data, name)

    def test_a_change_reaches_the_transfers_already_running(self):
        cache = self.make_cache(4, 4 * MIB)  # 16 s at 1 MiB/s
        cache.root.write_settings(cache.settings(downloadRateLimit=1 * MIB))
        d = cache.start(DAEMON)
        d.wait_for_line("Adding item to download queue")
        time.sleep(1.5)
        self.assertFalse(self.cached(cache, [str(i + 2) for i in range(4)]))

        cache.root.write_settings(cache.settings())
        changed = time.monotonic()
        d.wait_for_line("Downloads no longer limited")
        wait_until(lambda: self.cached(cache), "every item cached", d, timeout=30, step=0.02)
        after = time.monotonic() - changed
        figures("rate_limit_lifted", remaining_s="%.2f" % after)
        # What was left needed another 14 s at the old rate.
        self.assertLess(after, 5, d.output()[-3000:])


if __name__ == "__main__":
    run_tests(globals(), "daemon", "qvcachectl")
