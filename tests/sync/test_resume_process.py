"""A download broken off continues from the bytes it has, with the built daemon as a process:
the store breaks the connection at 40 %, a resync asks for the rest, the store holds that
transfer at 70 % while the daemon is restarted, and the restarted daemon asks for the rest
again. The file in place is the store's, byte for byte, and little more than its size crossed
the network."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
sys.path.insert(0, os.path.dirname(__file__))
import test_sync_process  # noqa: E402
from qvtest.clients import control_call  # noqa: E402
from qvtest.daemon import ALL_DAY, run_tests, wait_until  # noqa: E402

SIZE = 64 * 1024 * 1024
ITEM = "31"
PARTIAL = ".qvpartial-" + ITEM.encode().hex()


class Resume(test_sync_process.StandIns):
    prefix = "qv-resume-"

    def setUp(self):
        super().setUp()
        self.cache = os.path.join(self.volume, "CacheItems")
        self.data = os.urandom(SIZE)
        with open(os.path.join(self.files, "big.bin"), "wb") as f:
            f.write(self.data)
        self.root.write_settings({"enable": True, "volume": self.volume, "time": ALL_DAY})
        item = {"id": int(ITEM), "size": SIZE, "url": self.store.url("big.bin"),
                "lastModified": "2024-15-03 10:00:00"}
        self.api.set_routes([
            {"method": "GET", "path": "/caching/items", "body": {"items": [item]}},
            {"method": "POST", "prefix": "/caching/items/", "body": {}},
        ])

    def tearDown(self):
        self.store.open_gate("big.bin")
        super().tearDown()

    def status(self):
        return self.rows().get(ITEM, (None,))[0]

    def partial_size(self):
        try:
            return os.path.getsize(os.path.join(self.cache, PARTIAL))
        except OSError:
            return -1

    def reports(self):
        return [r for r in self.api.requests()
                if r["method"] == "POST" and r["path"] == "/caching/items/" + ITEM]

    def test_a_broken_download_continues_across_a_resync_and_a_restart(self):
        at40, at70 = int(SIZE * 0.4), int(SIZE * 0.7)
        self.store.cut("big.bin", [("drop", 0.4), ("hold", 0.7)])
        with self.daemon() as d:
            # Broken at 40 %: the bytes stay in the partial, which is no cached file.
            wait_until(lambda: self.reports(), "the failure reported", d)
            self.assertEqual(self.partial_size(), at40)
            self.assertEqual(self.status(), 4)
            self.assertNotIn("big.bin", os.listdir(self.cache))

            # The next cycle asks for the rest; the store holds it at 70 %, and the daemon
            # is stopped in the middle of it.
            self.assertEqual(control_call(self.root.control_socket, "resync"), {"reply": True})
            d.wait_for_line("Resuming the download of big.bin from byte %d" % at40, timeout=30)
            wait_until(lambda: self.partial_size() == at70, "70 % received", d)
            d.stop()
        self.store.open_gate("big.bin")
        self.assertEqual(self.partial_size(), at70)
        self.assertNotIn("big.bin", os.listdir(self.cache))

        # The start-up clean-up keeps the partial of the listed item; the rest is asked for.
        with self.daemon() as d:
            d.wait_for_line("Resuming the download of big.bin from byte %d" % at70, timeout=30)
            wait_until(lambda: self.status() == 3, "the item cached", d)
            d.stop()
        with open(os.path.join(self.cache, "big.bin"), "rb") as f:
            self.assertTrue(f.read() == self.data, "the file in place differs from the store's")
        self.assertEqual(sorted(os.listdir(self.cache)), ["big.bin"])
        ranges = [r for r in self.store.ranges_asked()]
        self.assertEqual(ranges, [None, "bytes=%d-" % at40, "bytes=%d-" % at70])
        if_ranges = [r["headers"].get("if-range") for r in self.store.requests()]
        self.assertEqual(if_ranges[0], None)
        self.assertTrue(if_ranges[1] and if_ranges[1] == if_ranges[2], if_ranges)
        sent = self.store.body_bytes_sent()
        self.assertLess(sent, 1.3 * SIZE)
        print("resume figures: %d of %d bytes crossed (%.3f x), ranges asked %s"
              % (sent, SIZE, sent / SIZE, ranges), file=sys.stderr)


if __name__ == "__main__":
    # The fixture reads the daemon's path from its own module.
    run_tests(vars(test_sync_process), "daemon", module_name=__name__)
