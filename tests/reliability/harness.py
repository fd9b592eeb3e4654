"""A cache under test: the API stand-in listing items from the content store, a temporary
root with a volume, and helpers to read the item database and fetch through the content
server. Shared by the reliability tests and scripts."""

import glob
import http.client
import os
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
from urllib.parse import quote

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from qvtest.content_store import ContentStore  # noqa: E402
from qvtest.daemon import Daemon, Root, closed_port, identity_env  # noqa: E402
from qvtest.standin import ApiStandIn  # noqa: E402

ALL_DAY = {"weekday": {"allDay": True}, "weekend": {"allDay": True}}
TEMP_PREFIX = ".qvdownload-"


def wait_until(predicate, what, daemon=None, timeout=60, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(step)
    lines = daemon.output() if daemon else ""
    raise AssertionError("%s did not happen; lines:\n%s" % (what, lines[-20000:]))


class Cache:
    """The outside world of one daemon: stand-ins, a root, a volume and a content port."""

    def __init__(self, prefix="qv-rel-", volume=None):
        self.work = tempfile.TemporaryDirectory(prefix=prefix)
        self.files = os.path.join(self.work.name, "store")
        os.makedirs(self.files)
        self.volume = volume or os.path.join(self.work.name, "volume")
        os.makedirs(self.volume, exist_ok=True)
        self.store = ContentStore(self.files).start()
        self.api = ApiStandIn(os.path.join(self.work.name, "api")).start()
        self.root = Root()
        self.port = closed_port()
        self.items = {}  # id -> (name, bytes)
        self.daemon = None

    @property
    def cache_folder(self):
        return os.path.join(self.volume, "CacheItems")

    @property
    def database(self):
        return os.path.join(self.root.support_folder, "QVCachingItems.db")

    def close(self):
        if self.daemon:
            self.daemon.stop()
        self.api.stop()
        self.store.stop()
        self.root.__exit__(None, None, None)
        self.work.cleanup()

    def add_file(self, item_id, name, data):
        with open(os.path.join(self.files, name), "wb") as f:
            f.write(data)
        self.items[str(item_id)] = (name, data)

    def settings(self, **extra):
        s = {"enable": True, "volume": self.volume, "time": ALL_DAY, "port": self.port}
        s.update(extra)
        return s

    def item_list(self, ids=None, url_of=None):
        ids = list(self.items) if ids is None else ids
        url_of = url_of or (lambda name: self.store.url(quote(name)))
        return [{"id": int(i) if i.isdigit() else i, "size": len(self.items[i][1]),
                 "url": url_of(self.items[i][0]), "lastModified": "2024-15-03 10:00:00"}
                for i in ids]

    def routes(self, items=None, extra=()):
        """The item list, the status reports, and one validation token per item: "t<id>"."""
        items = self.item_list() if items is None else items
        routes = list(extra)
        routes += [{"method": "GET", "path": "/caching/items", "body": {"items": items}},
                   {"method": "POST", "prefix": "/caching/items/", "body": {}}]
        routes += [{"method": "GET", "path": "/caching/validate/t%s" % i, "body": {"mediaId": i}}
                   for i in self.items]
        routes.append({"method": "GET", "prefix": "/caching/validate/", "status": 404,
                       "body": {"error": "unknown token"}})
        return routes

    def env(self, **overrides):
        values = {"QV_API_BASE_URL": self.api.base_url, "QV_CA_FILE": self.api.ca_file}
        values.update(overrides)
        return identity_env(**values)

    def start(self, daemon_path, nofile=None, **env_overrides):
        self.daemon = Daemon(daemon_path, self.root, self.env(**env_overrides),
                             nofile=nofile).start()
        return self.daemon

    def _connect(self, recover):
        # After a kill the database may hold a hot journal, which only a connection that may
        # write rolls back (as the daemon's own does when it opens it).
        if recover:
            return sqlite3.connect(self.database, timeout=5)
        return sqlite3.connect("file:%s?mode=ro" % self.database, uri=True, timeout=5)

    def rows(self, recover=False):
        """id -> (status, size, path); None when the database cannot be read."""
        if not os.path.exists(self.database):
            return {}
        db = self._connect(recover)
        try:
            return {str(r[0]): r[1:] for r in
                    db.execute("SELECT id, status, size, path FROM items")}
        except sqlite3.OperationalError:
            return None
        finally:
            db.close()

    def integrity(self):
        db = self._connect(True)
        try:
            return db.execute("PRAGMA integrity_check").fetchone()[0]
        finally:
            db.close()

    def temporary_files(self):
        return glob.glob(os.path.join(self.cache_folder, TEMP_PREFIX + "*"))

    def listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=2).close()
            return True
        except OSError:
            return False

    def get(self, path, headers=None, timeout=20):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request("GET", path, headers=headers or {})
            r = conn.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            conn.close()

    def fetch(self, item_id):
        return self.get("/t%s/file" % item_id)

    def ctl(self, ctl_path, *args, timeout=20):
        return subprocess.run([ctl_path, "--root", self.root.path, *args], capture_output=True,
                              text=True, timeout=timeout)
