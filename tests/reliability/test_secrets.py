"""After a full run of the built daemon (a sync, device requests, status reports and a reset)
no log line and no file under the root or on the volume holds the API key, the server token
or the Basic credentials in the clear."""

import base64
import os
import sys
import unittest
from urllib.parse import quote

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Cache  # noqa: E402
from qvtest.daemon import run_tests, wait_until  # noqa: E402

DAEMON = None
QVCACHECTL = None
API_KEY = "qvKEY-7f3a9c1e5b2d4a68"
TOKEN = "srvTOKEN-0c9e8d7f6a5b"
COMPANY = "654321"


def forms(secret):
    """The secret as it could appear: plain, percent-encoded, base64 of itself."""
    return {secret, quote(secret, safe=""), base64.b64encode(secret.encode()).decode()}


class Secrets(unittest.TestCase):
    def test_no_secret_left_in_the_clear(self):
        cache = Cache(prefix="qv-secrets-")
        self.addCleanup(cache.close)
        for i in range(3):
            cache.add_file(str(i + 1), "item%d.bin" % i, os.urandom(3000 + i))
        cache.api.set_routes(cache.routes())
        cache.root.write_settings(cache.settings(token=TOKEN))
        d = cache.start(DAEMON, QV_API_KEY=API_KEY, QV_API_COMPANY_ID=COMPANY)

        # The secrets do reach the management API, so the checks below have something to miss.
        basic = base64.b64encode(("%s:%s" % (COMPANY, API_KEY)).encode()).decode()
        wait_until(lambda: any(basic in r["headers"].get("authorization", "")
                               for r in cache.api.requests()), "an authorised request", d)

        wait_until(lambda: len(cache.rows() or {}) == 3 and
                   all(r[0] == 3 for r in cache.rows().values()), "items cached", d)
        wait_until(cache.listening, "content server", d)
        for item_id in cache.items:
            status, _, _ = cache.fetch(item_id)
            self.assertEqual(status, 200)
        # Status reports and a resync over the control socket ("defaults read" shows the
        # settings file as it is, token included, to whoever may read that file).
        for args in (["status"], ["volume"], ["resync"]):
            r = cache.ctl(QVCACHECTL, *args)
            self.assertEqual(r.returncode, 0, r.stderr)
            for secret in (API_KEY, TOKEN, basic):
                self.assertNotIn(secret, r.stdout + r.stderr, args)
        r = cache.ctl(QVCACHECTL, "--yes", "reset", timeout=60)
        self.assertEqual(d.wait_exit(timeout=60), 0, d.output()[-3000:])

        # The reset carries the server token to the management API.
        self.assertTrue(any(TOKEN in repr(r) for r in cache.api.requests()))
        secrets = set()
        for s in (API_KEY, TOKEN, basic, "%s:%s" % (COMPANY, API_KEY)):
            secrets |= forms(s)
        log = d.output()
        for secret in secrets:
            self.assertNotIn(secret, log, "a log line holds %r" % secret)
        scanned = 0
        for top in (cache.root.path, cache.volume):
            for folder, _, names in os.walk(top):
                for name in names:
                    path = os.path.join(folder, name)
                    if not os.path.isfile(path):
                        continue
                    with open(path, "rb") as f:
                        data = f.read()
                    scanned += 1
                    for secret in secrets:
                        for encoded in (secret.encode(), secret.encode("utf-16-be"),
                                        secret.encode("utf-16-le")):
                            self.assertNotIn(encoded, data, "%s holds %r" % (path, secret))
        self.assertGreater(scanned, 0)


if __name__ == "__main__":
    run_tests(globals(), "daemon", "qvcachectl")
