"""The built daemon as a process: it starts and stays up, refuses a deployment without its
identity, and follows the settings domain written by another process."""

import hashlib
import os
import plistlib
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qvtest.daemon import Daemon, Root, identity_env, run_tests  # noqa: E402

DAEMON = None
INIT_MESSAGE = ("You must set your configuration's `apiKey` and `apiCompanyId` before calling "
                "+[QVFoundation initializeWithConfiguration:]!")


class StartUp(unittest.TestCase):
    def test_starts_and_keeps_running(self):
        with Root() as root, Daemon(DAEMON, root, identity_env()) as d:
            d.wait_for_line("Watching the settings domain")
            # No timer of its own would end it: it is still there a moment later.
            time.sleep(0.5)
            self.assertTrue(d.running(), d.output())
            self.assertNotIn("k3Y9xQ2z", d.output())
            self.assertEqual(d.stop(), -15)  # ended by our signal, not by itself

    def test_key_may_come_from_a_file(self):
        with Root() as root:
            key_file = root.join("api-key")
            with open(key_file, "w") as f:
                f.write("fileKey1\n")
            env = identity_env(QV_API_KEY=None, QV_API_KEY_FILE=key_file)
            with Daemon(DAEMON, root, env) as d:
                d.wait_for_line("Watching the settings domain")
                self.assertNotIn("fileKey1", d.output())

    def test_refuses_a_deployment_without_key_or_company(self):
        cases = {
            "no key": identity_env(QV_API_KEY=None),
            "empty key": identity_env(QV_API_KEY=""),
            "unreadable key file": identity_env(QV_API_KEY=None, QV_API_KEY_FILE="/nonexistent/key"),
            "no company": identity_env(QV_API_COMPANY_ID=None),
            "empty company": identity_env(QV_API_COMPANY_ID=""),
        }
        for name, env in cases.items():
            with self.subTest(name), Root() as root:
                with Daemon(DAEMON, root, env) as d:
                    self.assertEqual(d.wait_exit(), 78, d.output())
                    self.assertIn(INIT_MESSAGE, d.output())
                    # Nothing else started: no settings folder, no snapshot.
                    self.assertEqual(os.listdir(root.path), [], d.output())

    def test_refuses_a_base_url_that_is_not_absolute_https(self):
        for url in ("http://127.0.0.1:1/", "api.example.test/", "/relative/", "https:///nohost/"):
            with self.subTest(url), Root() as root:
                with Daemon(DAEMON, root, identity_env(QV_API_BASE_URL=url)) as d:
                    self.assertEqual(d.wait_exit(), 78, d.output())
                    line = d.wait_for_line("base URL")
                    self.assertIn(url, line)
                    self.assertIn("refused", line)

    def test_help_and_version(self):
        for arg in ("--help", "--version"):
            with self.subTest(arg):
                r = subprocess.run([DAEMON, arg], capture_output=True, text=True, timeout=10,
                                   env={"PATH": os.environ.get("PATH", "")})
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("com.quorvane.cacheDaemon", r.stdout)
        r = subprocess.run([DAEMON, "--bogus"], capture_output=True, text=True, timeout=10)
        self.assertNotEqual(r.returncode, 0)


class SettingsFromOutside(unittest.TestCase):
    def test_outside_write_produces_the_snapshot_with_the_token_digest(self):
        token = "server-token-7f3a"
        with Root() as root, Daemon(DAEMON, root, identity_env()) as d:
            d.wait_for_line("Watching the settings domain")
            self.assertFalse(os.path.exists(root.snapshot_file))

            root.write_settings({"enable": True, "volume": "/srv/cache", "token": token,
                                 "port": "5060"})
            expected = {"enable": True, "volume": "/srv/cache", "port": "5060",
                        "token": hashlib.sha256(token.encode()).hexdigest()}
            d.wait_for_file(root.snapshot_file, lambda p: root.read_plist(p) == expected)
            with open(root.snapshot_file, "rb") as f:
                raw = f.read()
            self.assertTrue(raw.startswith(b"<?xml"), raw[:40])
            self.assertNotIn(token.encode(), raw)
            self.assertEqual(os.stat(root.support_folder).st_mode & 0o777, 0o700)

            # A later change, in the binary form, is followed as well.
            root.write_settings({"enable": False, "port": 6000}, fmt=plistlib.FMT_BINARY)
            d.wait_for_file(root.snapshot_file, lambda p: root.read_plist(p) == {
                "enable": False, "volume": "(null)", "token": "(null)", "port": 6000})
            self.assertTrue(d.running(), d.output())
            self.assertNotIn(token, d.output())


class ServiceManager(unittest.TestCase):
    """Started as a Type=notify service: ready, watchdog keep-alives and a status line on the
    notification socket, in the service manager's datagram protocol."""

    def test_ready_watchdog_and_status(self):
        with Root() as root, socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as manager:
            path = root.join("notify.sock")
            manager.bind(path)
            manager.settimeout(20)
            env = identity_env(NOTIFY_SOCKET=path, WATCHDOG_USEC="400000")
            with Daemon(DAEMON, root, env) as d:
                messages = []
                while sum(m == "WATCHDOG=1" for m in messages) < 3:
                    try:
                        messages.append(manager.recv(4096).decode())
                    except socket.timeout:
                        self.fail("no more notifications after %r\n%s" % (messages, d.output()))
                ready = [m for m in messages if "READY=1" in m.split("\n")]
                self.assertEqual(len(ready), 1, messages)
                self.assertLess(messages.index(ready[0]), messages.index("WATCHDOG=1"))
                status = [line for line in ready[0].split("\n") if line.startswith("STATUS=")]
                self.assertEqual(len(status), 1, ready)
                self.assertRegex(status[0], r"^STATUS=.+; 0 items cached$")
                # The keep-alive comes from the main queue while the daemon serves on.
                self.assertTrue(d.running(), d.output())


if __name__ == "__main__":
    run_tests(globals(), "daemon", verbosity=2)
