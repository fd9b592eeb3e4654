"""A cache under test: the API stand-in listing items from the content store, a temporary
root with a volume, and helpers to read the item database and fetch through the content
server. Shared by the reliability tests and scripts."""

import glob
import os
import subprocess
import sys
from urllib.parse import quote

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from qvtest.clients import accepts, http_get  # noqa: E402
from qvtest.daemon import ALL_DAY, Daemon, closed_port  # noqa: E402
from qvtest.world import World  # noqa: E402

TEMP_PREFIX = ".qvdownload-"


class Cache(World):
    """The outside world of one daemon, with its items (each with a validation token) and a
    content port."""

    def __init__(self, prefix="qv-rel-", volume=None):
        super().__init__(prefix, volume)
        self.port = closed_port()
        self.items = {}  # id -> (name, bytes)
        self.daemon = None

    @property
    def cache_folder(self):
        return os.path.join(self.volume, "CacheItems")

    def close(self):
        if self.daemon:
            self.daemon.stop()
        super().close()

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

    def start(self, daemon_path, nofile=None, **env_overrides):
        self.daemon = Daemon(daemon_path, self.root, self.env(**env_overrides),
                             nofile=nofile).start()
        return self.daemon

    def integrity(self):
        db = self._connect(True)
        try:
            return db.execute("PRAGMA integrity_check").fetchone()[0]
        finally:
            db.close()

    def temporary_files(self):
        return glob.glob(os.path.join(self.cache_folder, TEMP_PREFIX + "*"))

    def listening(self):
        return accepts(self.port)

    def get(self, path, headers=None, timeout=20):
        return http_get(self.port, path, headers, timeout=timeout)

    def fetch(self, item_id):
        return self.get("/t%s/file" % item_id)

    def ctl(self, ctl_path, *args, timeout=20):
        return subprocess.run([ctl_path, "--root", self.root.path, *args], capture_output=True,
                              text=True, timeout=timeout)
