"""The Debian package made by cpack from the built tree: its name, control fields, contents and
maintainer scripts; as root, a real install and removal that leaves the identity, the settings
and a cache folder where they were."""
import configparser
import glob
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ["QV_BUILD_DIR"]
VERSION = os.environ["QV_VERSION"]
PACKAGE = "quorvane-cache"
DAEMON = "/usr/bin/com.quorvane.cacheDaemon"


def run(*args, **kwargs):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, **kwargs).stdout


def installed_status():
    r = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", PACKAGE], capture_output=True,
                       text=True)
    return r.stdout if r.returncode == 0 else ""


def window_built():
    return os.path.isfile(os.path.join(BUILD, "statusapp", "quorvane-cache"))


def expected_files():
    files = [
        DAEMON, "/usr/bin/qvcachectl",
        "/usr/share/quorvane-cache/Items.db", "/usr/share/quorvane-cache/identity.env.example",
        "/usr/lib/systemd/system/com.quorvane.cacheDaemon.service",
        "/usr/share/man/man1/qvcachectl.1.gz", "/usr/share/man/man8/com.quorvane.cacheDaemon.8.gz",
        "/usr/share/bash-completion/completions/qvcachectl",
    ]
    if window_built():
        files += ["/usr/bin/quorvane-cache", "/usr/share/applications/quorvane-cache.desktop",
                  "/usr/share/icons/hicolor/256x256/apps/quorvane-cache.png"]
    return files


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        out = os.path.join(cls.tmp.name, "out")
        run("cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out)
        cls.debs = glob.glob(os.path.join(out, "*.deb"))
        assert len(cls.debs) == 1, cls.debs
        cls.deb = cls.debs[0]
        cls.tree = os.path.join(cls.tmp.name, "tree")
        run("dpkg-deb", "-x", cls.deb, cls.tree)
        cls.control = os.path.join(cls.tmp.name, "control")
        run("dpkg-deb", "-e", cls.deb, cls.control)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name).strip()

    def test_name_and_control_fields(self):
        arch = run("dpkg", "--print-architecture").strip()
        self.assertEqual(os.path.basename(self.deb), f"{PACKAGE}_{VERSION}_{arch}.deb")
        self.assertEqual(self.field("Package"), PACKAGE)
        self.assertEqual(self.field("Version"), VERSION)
        self.assertEqual(self.field("Architecture"), arch)
        self.assertTrue(self.field("Maintainer"))
        self.assertTrue(self.field("Description"))

    def test_depends_on_the_packages_of_the_libraries_the_daemon_links(self):
        depends = {d.strip().split()[0] for d in self.field("Depends").split(",")}
        needed = [line.split("[")[1].rstrip("]")
                  for line in run("readelf", "-d", self.tree + DAEMON).splitlines()
                  if "(NEEDED)" in line]
        self.assertIn("libc.so.6", needed)
        for soname in needed:
            owners = subprocess.run(["dpkg-query", "-S", "*/" + soname], capture_output=True,
                                    text=True).stdout
            packages = {o.split(":")[0] for o in owners.splitlines() if ":" in o}
            self.assertTrue(packages & depends, f"{soname} ({packages}) not in {depends}")

    def test_contents(self):
        for path in expected_files():
            full = self.tree + path
            self.assertTrue(os.path.isfile(full), path)
        listing = run("dpkg-deb", "-c", self.deb).splitlines()
        for line in listing:
            self.assertIn("root/root", line.split()[1])
        for program in ["/usr/bin/com.quorvane.cacheDaemon", "/usr/bin/qvcachectl"]:
            self.assertEqual(stat.S_IMODE(os.stat(self.tree + program).st_mode), 0o755)
        # Nothing of the build machine or under /usr/local or /etc is shipped.
        for line in listing:
            path = line.split()[-1].lstrip(".")
            self.assertFalse(path.startswith(("/usr/local", "/etc", "/tmp")), path)

    def test_unit_starts_the_packaged_daemon(self):
        unit = configparser.ConfigParser(strict=False, interpolation=None)
        unit.optionxform = str
        unit.read(self.tree + "/usr/lib/systemd/system/com.quorvane.cacheDaemon.service")
        self.assertEqual(unit["Service"]["ExecStart"].split()[0], DAEMON)
        self.assertEqual(unit["Service"]["EnvironmentFile"], "/etc/quorvane-cache/identity.env")

    def test_desktop_entry_runs_the_packaged_window(self):
        if not window_built():
            self.skipTest("the status window is not built here")
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(self.tree + "/usr/share/applications/quorvane-cache.desktop")
        self.assertTrue(os.path.isfile(self.tree + "/usr/bin/" + entry["Desktop Entry"]["Exec"]))

    def test_manual_pages_render(self):
        for page in ["/usr/share/man/man1/qvcachectl.1.gz",
                     "/usr/share/man/man8/com.quorvane.cacheDaemon.8.gz"]:
            result = subprocess.run(["man", "--warnings", "-l", self.tree + page],
                                    capture_output=True, text=True,
                                    env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING=""))
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stderr.strip(), "", page)
            self.assertIn("NAME", result.stdout)

    def test_maintainer_scripts_make_the_folder_reload_systemd_and_touch_nothing_else(self):
        scripts = set(os.listdir(self.control)) - {"control", "md5sums", "shlibs", "triggers"}
        # No preinst or prerm: nothing is stopped before an upgrade or a removal.
        self.assertEqual(scripts, {"postinst", "postrm"})

        with tempfile.TemporaryDirectory() as root:
            stubs = os.path.join(root, "stubs")
            calls = os.path.join(root, "calls")
            os.makedirs(stubs)
            for tool in ["systemctl", "deb-systemd-invoke", "deb-systemd-helper", "invoke-rc.d",
                         "service", "rm"]:
                with open(os.path.join(stubs, tool), "w") as f:
                    f.write(f'#!/bin/sh\necho "{tool} $*" >> "{calls}"\n')
                os.chmod(os.path.join(stubs, tool), 0o755)
            os.makedirs(os.path.join(root, "run", "systemd", "system"))
            env = dict(os.environ, DPKG_ROOT=root, PATH=stubs + ":" + os.environ["PATH"])

            def script(name, *args):
                subprocess.run(["sh", os.path.join(self.control, name), *args], env=env,
                               check=True)
                with open(calls) if os.path.exists(calls) else open(os.devnull) as f:
                    recorded = f.read().splitlines()
                if os.path.exists(calls):
                    os.remove(calls)
                return recorded

            folder = os.path.join(root, "etc", "quorvane-cache")
            self.assertEqual(script("postinst", "configure"), ["systemctl daemon-reload"])
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)

            # An upgrade keeps the folder as the administrator left it.
            os.chmod(folder, 0o750)
            with open(os.path.join(folder, "identity.env"), "w") as f:
                f.write("QV_API_COMPANY_ID=123456\n")
            self.assertEqual(script("postinst", "configure", "0.9.0"), ["systemctl daemon-reload"])
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o750)

            for action in ["remove", "purge"]:
                self.assertEqual(script("postrm", action), ["systemctl daemon-reload"], action)
                with open(os.path.join(folder, "identity.env")) as f:
                    self.assertEqual(f.read(), "QV_API_COMPANY_ID=123456\n")

            # Without systemd running there is nothing to reload.
            shutil.rmtree(os.path.join(root, "run"))
            self.assertEqual(script("postinst", "configure"), [])
            self.assertEqual(script("postrm", "remove"), [])

    # dpkg -i, the installed daemon's --version, dpkg -r and --purge. Starts no daemon, and
    # does not run where the package or any of its files is already present.
    @unittest.skipUnless(os.geteuid() == 0, "installs into the machine only as root")
    def test_install_run_and_remove_on_this_machine(self):
        if installed_status() or any(os.path.lexists(p) for p in expected_files()):
            self.skipTest("quorvane-cache or one of its files is already on this machine")
        made = []  # what the test made outside the package, removed at the end
        for folder in ["/etc/quorvane-cache", "/Library"]:
            if not os.path.lexists(folder):
                made.append(folder)
        cache = tempfile.mkdtemp(prefix="quorvane-cache-test-", dir="/var/tmp")
        made.append(cache)
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        try:
            run("dpkg", "-i", self.deb, env=env, stdin=subprocess.DEVNULL)
            self.assertIn("install ok installed", installed_status())
            self.assertEqual(run(DAEMON, "--version").strip(),
                             f"com.quorvane.cacheDaemon {VERSION}")
            self.assertEqual(stat.S_IMODE(os.stat("/etc/quorvane-cache").st_mode), 0o700)

            # What an administrator leaves on the machine: identity, settings, a cache folder.
            left = {
                "/etc/quorvane-cache/identity.env": "QV_API_COMPANY_ID=123456\n",
                "/Library/Preferences/com.quorvane.cacheDaemon.plist": "<plist/>\n",
                os.path.join(cache, "CacheItems", "item.pkg"): "content\n",
            }
            # Only into folders the test made: an administrator's own files stay unread.
            if "/etc/quorvane-cache" not in made:
                del left["/etc/quorvane-cache/identity.env"]
            if "/Library" not in made:
                del left["/Library/Preferences/com.quorvane.cacheDaemon.plist"]
            for path, text in left.items():
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(text)

            for remove in (["dpkg", "-r", PACKAGE], ["dpkg", "--purge", PACKAGE]):
                run(*remove, env=env, stdin=subprocess.DEVNULL)
                self.assertFalse(os.path.exists(DAEMON), remove)
                for path, text in left.items():
                    with open(path) as f:
                        self.assertEqual(f.read(), text, f"{path} after {remove}")
            self.assertEqual(installed_status(), "")
        finally:
            if installed_status():
                subprocess.run(["dpkg", "--purge", PACKAGE], env=env, stdin=subprocess.DEVNULL,
                               capture_output=True)
            for path in made:
                shutil.rmtree(path, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
