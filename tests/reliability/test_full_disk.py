"""A cache volume that fills during a sync: a small tmpfs mounted by the test (it needs root;
elsewhere the test is skipped and says why). Downloads that do not fit end with status 4 and
leave no partial file, files already cached keep being served, the daemon keeps running, and
once there is room the next cycle caches the rest."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Cache  # noqa: E402
from qvtest.daemon import run_tests, wait_until  # noqa: E402

DAEMON = None
QVCACHECTL = None
MiB = 1024 * 1024


def mount_tmpfs(path, size):
    if os.geteuid() != 0:
        return "mounting a small file system needs root (CI runs as root)"
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0755" % size, "tmpfs", path],
                       capture_output=True, text=True)
    return None if r.returncode == 0 else "cannot mount a tmpfs here: %s" % r.stderr.strip()


class FullDisk(unittest.TestCase):
    def setUp(self):
        self.mountpoint = tempfile.mkdtemp(prefix="qv-small-volume-")
        why = mount_tmpfs(self.mountpoint, "4m")
        if why:
            os.rmdir(self.mountpoint)
            self.skipTest(why)
        self.addCleanup(self.unmount)
        self.cache = Cache(prefix="qv-full-", volume=self.mountpoint)
        self.addCleanup(self.cache.close)

    def unmount(self):
        subprocess.run(["umount", "-l", self.mountpoint], capture_output=True)
        os.rmdir(self.mountpoint)

    def files_on_volume(self):
        return sorted(os.listdir(self.cache.cache_folder))

    def test_fills_up_then_recovers(self):
        cache = self.cache
        cache.add_file("1", "first.bin", os.urandom(1 * MiB))
        cache.api.set_routes(cache.routes(cache.item_list(["1"])))
        cache.root.write_settings(cache.settings())
        d = cache.start(DAEMON)
        wait_until(lambda: (cache.rows() or {}).get("1", (0,))[0] == 3, "first item cached", d)

        # Three more of 1.75 MiB each: at most one fits beside the first.
        for i in (2, 3, 4):
            cache.add_file(str(i), "big%d.bin" % i, os.urandom(7 * MiB // 4))
        cache.api.set_routes(cache.routes())
        r = cache.ctl(QVCACHECTL, "resync")
        self.assertEqual(r.returncode, 0, r.stderr)

        def settled():
            rows = cache.rows() or {}
            return len(rows) == 4 and all(s in (3, 4) for s, _, _ in rows.values())
        wait_until(settled, "every download ended", d)
        rows = cache.rows()
        failed = [i for i, (s, _, _) in rows.items() if s == 4]
        self.assertGreaterEqual(len(failed), 2, rows)
        self.assertTrue(d.running())
        wait_until(lambda: cache.temporary_files() == [], "partial files removed", d, timeout=10)
        # Only whole files of cached rows are on the volume.
        cached_names = sorted(os.path.basename(p) for s, _, p in rows.values() if s == 3)
        self.assertEqual(self.files_on_volume(), cached_names)
        for i, (s, size, path) in rows.items():
            if s == 3:
                self.assertEqual(os.path.getsize(path), len(cache.items[i][1]))
        status, _, body = cache.fetch("1")
        self.assertEqual((status, body), (200, cache.items["1"][1]))
        for i in failed:
            status, _, _ = cache.fetch(i)
            self.assertEqual(status, 404, i)

        # Room is made: the next cycle caches the rest.
        subprocess.run(["mount", "-o", "remount,size=16m", self.mountpoint], check=True)
        r = cache.ctl(QVCACHECTL, "resync")
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_until(lambda: all(s == 3 for s, _, _ in (cache.rows() or {"x": (0,)}).values()),
                   "the rest cached", d)
        for i in cache.items:
            status, _, body = cache.fetch(i)
            self.assertEqual((status, body), (200, cache.items[i][1]), i)


if __name__ == "__main__":
    run_tests(globals(), "daemon", "qvcachectl")
