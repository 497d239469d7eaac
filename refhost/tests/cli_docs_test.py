#!/usr/bin/env python3
"""The manual page and the bash completion of epsxmp against what the command says of itself:
man renders the page without a warning, the page describes every option of --help, and the
completion offers every one of them, directories after --extract and EPS files as operands.

Usage: cli_docs_test.py --sources SOURCE_DIR --page EPSXMP.1 --completion SCRIPT -- COMMAND...
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCES = ""
PAGE = ""
COMPLETION = ""
COMMAND: list[str] = []


def help_options():
    """Every option --help lists: "-r", "--recursive", "--tag", ..."""
    text = subprocess.run(COMMAND + ["--help"], capture_output=True, check=True, text=True).stdout
    listed = text[text.index("\nOptions:\n"):]
    options: set[str] = set()
    for line in listed.splitlines():
        match = re.match(r"^  (-\w)?(?:, )?\s*(--[\w-]+)?", line)
        if match and (match.group(1) or match.group(2)):
            options.update(o for o in match.groups() if o)
    return options


def render():
    done = subprocess.run(["man", "--warnings", "-l", PAGE], capture_output=True, text=True,
                          env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="",
                                   MANPAGER="cat", PAGER="cat"))
    return done.returncode, done.stdout, done.stderr


def complete(words, cwd):
    """What the completion offers for the last of words, typed in cwd."""
    line = " ".join(words)
    script = ('source "$1"; COMP_WORDS=(%s); COMP_CWORD=%d; COMP_LINE=%s; COMP_POINT=${#COMP_LINE}; '
              '_epsxmp; printf "%%s\\n" "${COMPREPLY[@]}"') % (
        " ".join("'%s'" % w for w in words), len(words) - 1, "'%s'" % line)
    done = subprocess.run(["bash", "--norc", "-c", script, "bash", COMPLETION], capture_output=True,
                          text=True, cwd=cwd, check=True)
    return sorted(w for w in done.stdout.split("\n") if w)


class ManualPage(unittest.TestCase):
    def test_renders_without_warnings(self):
        code, text, warnings = render()
        self.assertEqual((code, warnings), (0, ""))
        for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "SEE ALSO"):
            self.assertRegex(text, r"(?m)^%s$" % heading)
        self.assertIn("epsxmp - find the XMP metadata packets", text)

    def test_describes_every_option_of_help(self):
        options = help_options()
        self.assertGreaterEqual(len(options), 15, options)
        code, text, _ = render()
        described = text[text.index("\nOPTIONS\n"):text.index("\nPROGRESS\n")]
        # Each option starts an entry: at the indent of the list, alone or before ", ".
        entries = set(re.findall(r"(?m)^       (-[\w-]+)(?:, (--[\w-]+))?", described))
        starting = {o for pair in entries for o in pair if o}
        self.assertEqual(options - starting, set(), "options of --help without an entry in the page")
        self.assertEqual(starting - options, set(), "entries in the page for options --help does not list")

    def test_gives_the_default_buffer_the_command_asks_for(self):
        # --help, the page and the README name the size the command answers option 112 with.
        with open(os.path.join(SOURCES, "refhost", "cli", "options.hpp"), encoding="utf-8") as header:
            found = re.search(r"kDefaultBufferKib = (\d+);", header.read())
        assert found is not None, "options.hpp declares no kDefaultBufferKib"
        answered = found.group(1)
        text = subprocess.run(COMMAND + ["--help"], capture_output=True, check=True, text=True).stdout
        self.assertRegex(text, r"--buffer-kib N .*\(default %s\)" % answered)
        _, page, _ = render()
        self.assertRegex(" ".join(page.split()), r"--buffer-kib N The module's read buffer in KiB, "
                                                 r"1 to 1048576 \(default %s\b" % answered)
        with open(os.path.join(SOURCES, "README.md"), encoding="utf-8") as readme:
            self.assertRegex(readme.read(), r"\| `--buffer-kib N` \|.*; default %s\b" % answered)


class Completion(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="epsxmp-completion-")
        for name in ("a.eps", "B.EPS", "c.epsf", "d.ai", "notes.txt"):
            open(os.path.join(self.dir, name), "w").close()
        os.makedirs(os.path.join(self.dir, "sub"))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_offers_every_option_of_help(self):
        self.assertEqual(set(complete(["epsxmp", "-"], self.dir)), help_options())
        self.assertEqual(complete(["epsxmp", "--no-p"], self.dir), ["--no-progress"])

    def test_offers_what_each_place_takes(self):
        self.assertEqual(complete(["epsxmp", ""], self.dir), ["B.EPS", "a.eps", "c.epsf", "d.ai", "sub"])
        self.assertEqual(complete(["epsxmp", "--extract", ""], self.dir), ["sub"])
        self.assertEqual(complete(["epsxmp", "--module", "n"], self.dir), ["notes.txt"])
        self.assertEqual(complete(["epsxmp", "--files-from", "n"], self.dir), ["notes.txt"])
        for option in ("--tag", "--buffer-kib", "-j", "--jobs"):
            self.assertEqual(complete(["epsxmp", option, ""], self.dir), [], option)


if __name__ == "__main__":
    args = sys.argv[1:]
    SOURCES = args[args.index("--sources") + 1]
    PAGE = args[args.index("--page") + 1]
    COMPLETION = os.path.abspath(args[args.index("--completion") + 1])
    COMMAND = args[args.index("--") + 1:]
    suite = unittest.TestSuite()
    for case in (ManualPage, Completion):
        suite.addTests(unittest.TestLoader().loadTestsFromTestCase(case))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
