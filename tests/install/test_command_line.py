"""The manual pages and the bash completion follow the programs' own --help: every command
and option the usage text names is in the page and offered by the completion."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

QVCACHECTL, DAEMON, SOURCE = sys.argv[1:4]
COMPLETION = os.path.join(SOURCE, "tools", "qvcachectl", "qvcachectl.bash-completion")
PAGES = {
    QVCACHECTL: os.path.join(SOURCE, "tools", "qvcachectl", "qvcachectl.1"),
    DAEMON: os.path.join(SOURCE, "daemon", "resources", "com.quorvane.cacheDaemon.8"),
}


def usage(program):
    return subprocess.run([program, "--help"], capture_output=True, text=True,
                          check=True).stdout


def section(text, title):
    """The indented lines under "title:" up to the next blank line."""
    lines = text.split(title + ":\n", 1)[1].split("\n\n", 1)[0]
    return lines.splitlines()


def ctl_commands():
    return sorted({line.split()[0] for line in section(usage(QVCACHECTL), "Commands")
                   if re.match(r"^  [a-z]", line)})


def options(program):
    return sorted(set(re.findall(r"(?<![\w-])--[a-z]+", usage(program))))


def complete(*words):
    """What the completion offers for the command line `words` (the last one being typed)."""
    line = " ".join("'%s'" % w for w in words)
    script = (f'source "{COMPLETION}"; COMP_WORDS=({line}); COMP_CWORD={len(words) - 1}; '
              '_qvcachectl; printf "%s\\n" "${COMPREPLY[@]}"')
    out = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], capture_output=True,
                         text=True, check=True).stdout
    return sorted(w for w in out.splitlines() if w)


class ManualPages(unittest.TestCase):
    def test_pages_name_every_command_option_and_variable_of_the_usage(self):
        for program, page in PAGES.items():
            rendered = subprocess.run(["man", "-l", page], capture_output=True, text=True,
                                      check=True,
                                      env=dict(os.environ, LC_ALL="C", MANWIDTH="200")).stdout
            text = usage(program)
            names = options(program) + re.findall(r"\bQV_[A-Z_]+\b", text)
            if program == QVCACHECTL:
                names += ctl_commands() + ["defaults read", "defaults write", "defaults delete"]
                names += re.findall(r"(?<![\w-])-(?:bool|int|string|date|dict)\b", text)
                names += re.findall(r"\b(\d\d) [a-z]", text.split("Exit status:", 1)[1])
            self.assertGreater(len(names), 5, program)
            for name in names:
                self.assertIn(name, rendered, f"{name} of {os.path.basename(program)} --help")


class Completion(unittest.TestCase):
    def test_offers_the_commands_and_options_of_the_usage(self):
        commands = sorted(ctl_commands())
        self.assertIn("defaults", commands)
        self.assertEqual(complete("qvcachectl", ""), commands)
        self.assertEqual(complete("qvcachectl", "--"), options(QVCACHECTL))
        self.assertEqual(complete("qvcachectl", "--json", "--root", "/srv", "it"), ["items"])
        self.assertEqual(complete("qvcachectl", "re"), ["reset", "resync"])
        self.assertEqual(complete("qvcachectl", "status", ""), [])

    def test_defaults_verbs_keys_and_types(self):
        help_text = usage(QVCACHECTL)
        verbs = sorted(set(re.findall(r"defaults (read|write|delete)", help_text)))
        self.assertEqual(complete("qvcachectl", "defaults", ""), verbs)
        keys = complete("qvcachectl", "--yes", "defaults", "write", "")
        for key in ["enable", "volume", "port", "time", "token", "metricsPort"]:
            self.assertIn(key, keys)
        self.assertEqual(complete("qvcachectl", "defaults", "delete", "met"), ["metricsPort"])
        types = sorted(set(re.findall(r"(?<![\w-])-(?:bool|int|string|date|dict)\b", help_text)))
        self.assertEqual(len(types), 5)
        self.assertEqual(complete("qvcachectl", "defaults", "write", "volume", "-"), types)
        self.assertEqual(complete("qvcachectl", "defaults", "read", "volume", ""), [])

    def test_root_takes_a_folder(self):
        with tempfile.TemporaryDirectory() as d:
            os.mkdir(os.path.join(d, "rootdir"))
            open(os.path.join(d, "rootfile"), "w").close()
            self.assertEqual(complete("qvcachectl", "--root", os.path.join(d, "root")),
                             [os.path.join(d, "rootdir")])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
