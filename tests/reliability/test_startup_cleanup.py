"""At start the daemon removes the temporary download files an earlier process left in the
cache folder, and nothing else; without a volume setting it looks nowhere and creates
nothing."""

import argparse
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ALL_DAY, TEMP_PREFIX, Cache  # noqa: E402

DAEMON = None


class StartupCleanup(unittest.TestCase):
    def setUp(self):
        self.cache = Cache(prefix="qv-cleanup-")
        self.addCleanup(self.cache.close)
        # No list: nothing but the clean-up touches the cache folder.
        self.cache.api.set_routes([{"method": "GET", "path": "/caching/items", "status": 500,
                                    "body": "down", "contentType": "text/plain"}])

    def test_removes_only_leftover_downloads(self):
        folder = self.cache.cache_folder
        os.makedirs(os.path.join(folder, TEMP_PREFIX + "folder"))
        leftovers = [os.path.join(folder, TEMP_PREFIX + s) for s in ("a1B2c3", "zZ9yY8")]
        kept = [os.path.join(folder, n) for n in ("item.bin", "qvdownload-x", ".hidden")]
        for path in leftovers + kept:
            with open(path, "wb") as f:
                f.write(b"partial")
        self.cache.root.write_settings(self.cache.settings())
        d = self.cache.start(DAEMON)
        d.wait_for_line("Removed 2 unfinished download files from %s" % folder)
        for path in leftovers:
            self.assertFalse(os.path.exists(path), path)
        for path in kept + [os.path.join(folder, TEMP_PREFIX + "folder")]:
            self.assertTrue(os.path.exists(path), path)

    def test_without_a_volume_nothing_is_created(self):
        self.cache.root.write_settings({"enable": True, "time": ALL_DAY})
        with tempfile.TemporaryDirectory(prefix="qv-cwd-") as cwd:
            before = os.getcwd()
            os.chdir(cwd)
            try:
                d = self.cache.start(DAEMON)
                d.wait_for_line("Watching the settings domain")
                # The cycle says why it does nothing; it asks for no list.
                d.wait_for_line("🚨 The cache volume \"(null)\" cannot be used", timeout=20)
                time.sleep(0.3)
                self.assertTrue(d.running(), d.output())
                self.assertEqual(os.listdir(cwd), [])
                self.assertNotIn("unfinished download files", d.output())
                self.assertNotIn("/caching/items", d.output())
            finally:
                os.chdir(before)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--qvcachectl")
    args, rest = parser.parse_known_args()
    DAEMON = os.path.abspath(args.daemon)
    unittest.main(argv=[sys.argv[0]] + rest)
