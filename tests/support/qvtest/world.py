"""The outside world of one daemon under test: a work folder, a content store serving its
folder files/, a volume, the management API stand-in and a root.

    from qvtest.world import World, WorldCase

    world = World(prefix="qv-fill-")        # every part started; world.close() ends them
    Daemon(daemon_path, world.root, world.env(QV_INTERFACE="lo"))
    world.rows()                            # the daemon's item rows: id -> (status, size, path)

    class Fill(WorldCase):                  # self.world, and self.work, .files, .volume,
        prefix = "qv-fill-"                 # .store, .api, .root of it; closed after each case
"""

import os
import sqlite3
import tempfile
import unittest

from .content_store import ContentStore
from .daemon import Root, api_env
from .standin import ApiStandIn


class World:
    def __init__(self, prefix="qv-world-", volume=None):
        """volume: a folder to use as the volume (a mounted one) instead of work/volume."""
        self.work = tempfile.TemporaryDirectory(prefix=prefix)
        self.files = os.path.join(self.work.name, "store")
        os.makedirs(self.files)
        self.volume = volume or os.path.join(self.work.name, "volume")
        os.makedirs(self.volume, exist_ok=True)
        self.store = ContentStore(self.files).start()
        self.api = ApiStandIn(os.path.join(self.work.name, "api")).start()
        self.root = Root()

    def close(self):
        self.api.stop()
        self.store.stop()
        self.root.__exit__(None, None, None)
        self.work.cleanup()

    def env(self, **overrides):
        """The daemon's environment: the identity, with the stand-in as its API."""
        return api_env(self.api, **overrides)

    @property
    def database(self):
        return self.root.item_database

    def _connect(self, recover):
        # After a kill the database may hold a hot journal, which only a connection that may
        # write rolls back (as the daemon's own does when it opens it).
        if recover:
            return sqlite3.connect(self.database, timeout=5)
        return sqlite3.connect("file:%s?mode=ro" % self.database, uri=True, timeout=5)

    def rows(self, recover=False):
        """id -> (status, size, path); {} before the database exists, None while it cannot be
        read (no table yet, or locked)."""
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


class WorldCase(unittest.TestCase):
    """A test case with a World of its own for each case, its parts as attributes."""

    prefix = "qv-world-"

    def setUp(self):
        self.world = World(self.prefix)
        self.addCleanup(self.world.close)
        for part in ("work", "files", "volume", "store", "api", "root"):
            setattr(self, part, getattr(self.world, part))
