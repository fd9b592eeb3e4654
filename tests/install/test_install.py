"""The installed tree holds every file the systemd unit names, the template database and the
window's desktop entry and icon."""
import configparser
import os
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ["QV_BUILD_DIR"]


class InstalledTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.prefix = cls.tmp.name
        subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix], check=True,
                       stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.prefix, *parts)

    def unit(self):
        parser = configparser.ConfigParser(strict=False, interpolation=None)
        parser.optionxform = str
        parser.read(self.path("lib", "systemd", "system", "com.quorvane.cacheDaemon.service"))
        return parser

    def test_programs_and_resources_are_installed(self):
        for rel in ["bin/com.quorvane.cacheDaemon", "bin/qvcachectl",
                    "share/quorvane-cache/Items.db", "share/quorvane-cache/identity.env.example"]:
            self.assertTrue(os.path.isfile(self.path(*rel.split("/"))), rel)
        self.assertTrue(os.access(self.path("bin", "com.quorvane.cacheDaemon"), os.X_OK))

    def test_unit_starts_the_installed_daemon_and_restarts_always(self):
        service = self.unit()["Service"]
        exec_start = service["ExecStart"].split()[0]
        program = os.path.basename(exec_start)
        self.assertEqual(program, "com.quorvane.cacheDaemon")
        self.assertTrue(os.path.isfile(self.path("bin", program)))
        self.assertEqual(service["Restart"], "always")
        self.assertTrue(service["EnvironmentFile"].startswith("/"))

    def test_window_entry_names_an_installed_program_and_icon(self):
        desktop = self.path("share", "applications", "quorvane-cache.desktop")
        if not os.path.exists(desktop):
            self.skipTest("the status window is not built here")
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(desktop)
        section = entry["Desktop Entry"]
        self.assertTrue(os.path.isfile(self.path("bin", section["Exec"].split()[0])))
        icons = []
        for root, _, files in os.walk(self.path("share", "icons")):
            icons += [os.path.splitext(f)[0] for f in files]
        self.assertIn(section["Icon"], icons)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
