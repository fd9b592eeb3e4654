"""The built daemon's log and process limits: a standard error that nobody reads neither stops
it from answering nor from ending on SIGTERM, and it writes no core files."""

import array
import fcntl
import os
import signal
import subprocess
import sys
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qvtest.clients import connect_control, control_call  # noqa: E402
from qvtest.daemon import Daemon, Root, identity_env, run_tests  # noqa: E402

DAEMON = None
MAX_LINE = 64 * 1024


def oversize_request(path):
    """A line past the limit: the daemon logs one line and closes the connection."""
    with connect_control(path) as s:
        try:
            s.sendall(b"x" * (MAX_LINE + 1))
            while s.recv(4096):
                pass
        except OSError:
            pass  # closed while still sending


def bytes_waiting(fd):
    n = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, n)
    return n[0]


class StalledLog(unittest.TestCase):
    def test_daemon_answers_and_stops_while_nobody_reads_its_log(self):
        root = Root()
        self.addCleanup(root.__exit__)
        env = dict(os.environ)
        env.update(identity_env())
        proc = subprocess.Popen([DAEMON, "--root", root.path], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(proc.stderr.close)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        stderr_fd = proc.stderr.fileno()
        capacity = fcntl.fcntl(stderr_fd, fcntl.F_SETPIPE_SZ, 4096)
        path = root.control_socket
        self.assertIsInstance(control_call(path, "reportStatus")["reply"], int)

        # Fill the pipe (a write that does not fit whole may leave a little room), then give
        # the log more than it can write: its writer is stuck in write().
        deadline = time.monotonic() + 60
        while bytes_waiting(stderr_fd) < capacity - 1024:
            self.assertLess(time.monotonic(), deadline, "the log never filled its pipe")
            oversize_request(path)
        for _ in range(20):
            oversize_request(path)
        stuck = bytes_waiting(stderr_fd)
        for _ in range(5):
            oversize_request(path)
        self.assertEqual(bytes_waiting(stderr_fd), stuck)

        self.assertIsInstance(control_call(path, "reportStatus")["reply"], int)
        os.kill(proc.pid, signal.SIGTERM)
        try:
            status = proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.fail("the daemon did not end on SIGTERM while its log was stalled")
        self.assertEqual(status, -signal.SIGTERM)


class ProcessLimits(unittest.TestCase):
    def test_no_core_files(self):
        with Root() as root, Daemon(DAEMON, root, identity_env()) as d:
            d.wait_for_line("Watching the settings domain")
            with open("/proc/%d/limits" % d.pid) as f:
                core = [line.split() for line in f if line.startswith("Max core file size")]
            self.assertEqual(core[0][4:6], ["0", "0"], core)


if __name__ == "__main__":
    run_tests(globals(), "daemon")
