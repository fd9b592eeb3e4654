"""Run the built daemon as a process under a temporary root.

    from qvtest.daemon import Root, Daemon, identity_env

    with Root() as root:
        root.write_settings({"enable": True, "volume": "/srv/cache"})
        with Daemon(daemon_path, root, identity_env()) as d:
            d.wait_for_line("Watching the settings domain")
            ...
            d.stop()

Root makes a temporary folder (removed on exit) that stands for "/" of the well-known
paths; Daemon starts the program with --root and that environment, collects its standard
error line by line on a thread, and stops it by its pid. Every wait has a time limit and
raises AssertionError with the lines seen so far when it runs out.

A test file ends with run_tests(globals(), "daemon", ...), which takes the program paths
that ctest hands it; api_env(api) is the identity of a daemon that talks to an API stand-in.
"""

import argparse
import os
import plistlib
import random
import resource
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings

DOMAIN = "Library/Preferences/com.quorvane.cacheDaemon.plist"
SUPPORT = "Library/Application Support/Quorvane Content Caching"
CONTROL_SOCKET = "var/run/com.quorvane.cacheDaemon.sock"
ALL_DAY = {"weekday": {"allDay": True}, "weekend": {"allDay": True}}


def closed_port():
    """A local TCP port that nothing listens on (bound once, then released).

    Taken below the kernel's ephemeral range: a port from that range is soon handed to some
    outgoing connection of the tests running beside this one, and the daemon's listen on it
    then fails."""
    low, _ = _ephemeral_range()
    for _ in range(200):
        port = random.randrange(10000, low)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise AssertionError("no free local port below %d" % low)


def figures(name, **values):
    """Prints a test's measured figures on one line of standard error, for the issue notes."""
    print("FIGURES %s: %s" % (name, ", ".join("%s=%s" % kv for kv in values.items())),
          file=sys.stderr, flush=True)


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    return max(low, 11000), high


def identity_env(**overrides):
    """A deployment identity whose management API is an https URL on a closed local port.

    Pass NAME=None to leave a variable out, NAME="" to set it empty."""
    env = {
        "QV_API_BASE_URL": "https://127.0.0.1:%d/" % closed_port(),
        "QV_API_COMPANY_ID": "123456",
        "QV_API_KEY": "k3Y9xQ2z",
    }
    env.update(overrides)
    return {k: v for k, v in env.items() if v is not None}


def api_env(api, **overrides):
    """identity_env for a daemon that talks to the API stand-in `api` and trusts its CA."""
    values = {"QV_API_BASE_URL": api.base_url, "QV_CA_FILE": api.ca_file}
    values.update(overrides)
    return identity_env(**values)


def wait_until(predicate, what, daemon=None, timeout=60, step=0.05):
    """Waits until `predicate()` answers something true, and answers that; raises
    AssertionError naming `what` (with the end of the daemon's lines) when time runs out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    lines = daemon.output()[-20000:] if daemon else ""
    raise AssertionError("%s did not happen; lines:\n%s" % (what, lines))


def run_tests(module_globals, *paths, optional=(), verbosity=1, quiet_resources=False,
              module_name=None):
    """Runs the cases of the test file whose globals() are given, with the program paths that
    ctest hands it: each NAME of `paths` (required) and `optional` is an option --NAME PATH
    whose absolute path becomes the global NAME in upper case. The other arguments go to
    unittest (a class name there picks one group of cases). module_name: the module whose
    cases run, when the paths go to the globals of another (a fixture's module)."""
    parser = argparse.ArgumentParser()
    for name in paths + tuple(optional):
        parser.add_argument("--" + name, required=name in paths)
    args, rest = parser.parse_known_args()
    for name in paths + tuple(optional):
        value = getattr(args, name)
        module_globals[name.upper()] = os.path.abspath(value) if value else None
    if quiet_resources:
        # The stand-ins' own sockets are closed by their servers, late.
        warnings.simplefilter("ignore", ResourceWarning)
    unittest.main(module=module_name or module_globals["__name__"], argv=[sys.argv[0]] + rest,
                  verbosity=verbosity)


def write_item_rows(database, schema_file, rows):
    """Rows of the item database as an earlier run left them, each (id, fileName,
    lastModified, status, size, path); the tables are made from `schema_file` when missing."""
    os.makedirs(os.path.dirname(database), exist_ok=True)
    with sqlite3.connect(database) as db, open(schema_file) as schema:
        if not db.execute("SELECT name FROM sqlite_master WHERE name = 'items'").fetchone():
            db.executescript(schema.read())
        db.executemany("INSERT INTO items (id, fileName, lastModified, status, size, path) "
                       "VALUES (?, ?, ?, ?, ?, ?)", rows)
    db.close()


class Root:
    """A temporary root folder with the daemon's well-known paths."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="qv-root-")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)

    def join(self, relative):
        return os.path.join(self.path, relative)

    @property
    def domain_file(self):
        return self.join(DOMAIN)

    @property
    def support_folder(self):
        return self.join(SUPPORT)

    @property
    def control_socket(self):
        return self.join(CONTROL_SOCKET)

    @property
    def item_database(self):
        return os.path.join(self.support_folder, "QVCachingItems.db")

    @property
    def snapshot_file(self):
        return os.path.join(self.support_folder, "QVUserDefaults.plist")

    def write_settings(self, settings, fmt=plistlib.FMT_XML):
        """Replaces the settings domain whole, as another process does: a new file renamed
        into place."""
        os.makedirs(os.path.dirname(self.domain_file), exist_ok=True)
        tmp = self.domain_file + ".writer-%d" % os.getpid()
        with open(tmp, "wb") as f:
            plistlib.dump(settings, f, fmt=fmt)
        os.rename(tmp, self.domain_file)

    def read_plist(self, path):
        with open(path, "rb") as f:
            return plistlib.load(f)


class Daemon:
    """The daemon as a child process with its standard error collected."""

    def __init__(self, executable, root, env, args=(), cwd=None, nofile=None):
        """cwd: the working folder (the test's own when None); nofile: (soft, hard) descriptor
        limits to start the daemon with."""
        self.executable = executable
        self.cwd = cwd
        self.nofile = nofile
        self.root = root
        self.env = dict(os.environ)
        for name in ("QV_API_BASE_URL", "QV_API_COMPANY_ID", "QV_API_KEY", "QV_API_KEY_FILE",
                     "QV_ROOT"):
            self.env.pop(name, None)
        self.env.update(env)
        self.args = list(args)
        self.proc = None
        self.lines = []
        self._cond = threading.Condition()
        self._reader = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        root_path = self.root.path if isinstance(self.root, Root) else self.root
        cmd = [self.executable, "--root", root_path] + self.args
        limits = self.nofile
        preexec = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, limits)) if limits else None
        self.proc = subprocess.Popen(cmd, env=self.env, cwd=self.cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     preexec_fn=preexec)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        return self

    def _read(self):
        for raw in self.proc.stderr:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        self.proc.stderr.close()
        with self._cond:
            self._cond.notify_all()

    @property
    def pid(self):
        return self.proc.pid

    def descriptors(self):
        """Descriptors the process has open now."""
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def connections_on(self, port, remote=False):
        """TCP connections of the process whose local port is `port` (its accepted ones), or
        with `remote`, whose peer's port is (the ones it made)."""
        inodes = set()
        for fd in os.listdir("/proc/%d/fd" % self.proc.pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (self.proc.pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        count = 0
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, peer, state, inode = fields[1], fields[2], fields[3], fields[9]
                    end = peer if remote else local
                    # 0A is a listening socket; every other state is a connection.
                    if int(end.rsplit(":", 1)[1], 16) == port and state != "0A" \
                            and inode in inodes:
                        count += 1
        return count

    def memory_kib(self):
        """Resident memory of the process now, in KiB."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def output(self):
        with self._cond:
            return "\n".join(self.lines)

    def wait_for_line(self, text, timeout=10):
        """Waits for a standard error line that contains `text`; answers the line."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (not self.running() and not self._reader.is_alive()):
                    raise AssertionError("no line with %r; lines:\n%s" % (text, "\n".join(self.lines)))
                self._cond.wait(min(left, 0.1))

    def wait_for_file(self, path, predicate=None, timeout=10):
        """Waits until `path` exists (and `predicate(path)` holds, when given)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(path):
                try:
                    if predicate is None or predicate(path):
                        return path
                except Exception:
                    pass  # half-written or not yet as expected: look again
            time.sleep(0.02)
        raise AssertionError("no file %s as expected; lines:\n%s" % (path, self.output()))

    def wait_exit(self, timeout=10):
        """Waits for the process to end by itself; answers its exit status."""
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("still running after %ss; lines:\n%s" % (timeout, self.output()))
        self._reader.join(timeout=5)
        return status

    def stop(self, timeout=5):
        """Stops the process by its pid: SIGTERM, then SIGKILL."""
        if not self.running():
            if self.proc is not None and self._reader is not None:
                self._reader.join(timeout=5)
            return self.proc.returncode if self.proc else None
        os.kill(self.proc.pid, signal.SIGTERM)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self._reader.join(timeout=5)
        return self.proc.returncode
