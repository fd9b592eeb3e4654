"""At start the daemon removes the temporary download files an earlier process left in the
cache folder and the temporary file of a cut-short settings write, and nothing else; without
a volume setting it looks nowhere and creates nothing."""

import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import TEMP_PREFIX, Cache  # noqa: E402
from qvtest.daemon import ALL_DAY, run_tests  # noqa: E402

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

    def test_removes_the_temporary_file_of_a_cut_short_settings_write(self):
        # What a settings write killed before its rename leaves: the new settings, token and
        # all, under the temporary name beside the domain.
        self.cache.root.write_settings(self.cache.settings(token="s3cret"))
        folder = os.path.dirname(self.cache.root.domain_file)
        name = os.path.basename(self.cache.root.domain_file)
        leftover = os.path.join(folder, "." + name + ".Ab12Cd")
        kept = os.path.join(folder, "other.plist")
        for path in (leftover, kept):
            with open(path, "wb") as f:
                f.write(b"<plist><dict><key>token</key><string>s3cret</string>")
        d = self.cache.start(DAEMON)
        d.wait_for_line("Removed 1 unfinished settings files beside %s"
                        % self.cache.root.domain_file)
        self.assertFalse(os.path.exists(leftover))
        self.assertTrue(os.path.exists(kept))
        self.assertEqual(self.cache.root.read_plist(self.cache.root.domain_file)["token"],
                         "s3cret")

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
    run_tests(globals(), "daemon", optional=["qvcachectl"])
