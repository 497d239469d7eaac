#!/usr/bin/env python3
"""End-to-end tests of what the epsxmp command must never do: report success while output or
input failed, leave a half-written file, mix the packets of two files, grow without bound.

Usage: cli_safety_test.py --samples DIR [--shim FAULT_SHIM.so] [--windows] -- COMMAND...
--shim names io_fault_shim.so (Linux), preloaded to make reads fail and files change during a
scan. --windows runs the cases that apply to the Windows build under Wine.
"""
import hashlib
import json
import os
import re
import resource
import select
import signal
import subprocess
import sys
import time
import unittest

import cli_test as base
from cli_test import BEGIN, END, Workspace, expected_packets, read

SHIM = ""  # set from --shim, or from --wine-shim: the same shim built for Linux, preloaded into Wine
WINDOWS = "--windows" in sys.argv


def plain(err):
    """Standard error as Linux writes it: the Windows C runtime writes it in text mode, and
    Windows paths have backslashes."""
    return err.replace("\r\n", "\n").replace("\\", "/") if WINDOWS else err


def run(*args, **kwargs):
    code, out, err = base.run(*args, **kwargs)
    if WINDOWS:
        # Paths with Windows separators, as printed and as escaped in JSON.
        out = out.replace(b"\r\n", b"\n").replace(b"\\\\", b"/").replace(b"\\", b"/")
    return code, out, plain(err)


# The reason of a full disk: Linux's words; Wine's vary with the call that failed.
NO_SPACE = ".+" if WINDOWS else "No space left on device"


def many_packets(count, filler=16):
    """A PostScript file of count packets, each followed by filler comment lines."""
    lines = [b"%!PS-Adobe-3.0 EPSF-3.0", b"%%EndComments"]
    for i in range(count):
        lines += [BEGIN, b"<x:xmpmeta xmlns:x='adobe:ns:meta/' n='%d'/>" % i, END]
        lines += [b"% filler line of a page description, number " + b"%d" % j for j in range(filler)]
    return b"\n".join(lines + [b"showpage", b""])


def faults(name, **settings):
    """The environment that preloads the fault shim onto the file name."""
    env = {"LD_PRELOAD": SHIM, "EPSXMP_FAULT_FILE": "/" + name,
           # The sanitizer runtimes want to come first; the shim only wraps pread.
           "ASAN_OPTIONS": "verify_asan_link_order=0:" + os.environ.get("ASAN_OPTIONS", "")}
    env.update({"EPSXMP_FAULT_" + key: str(value) for key, value in settings.items()})
    return env


def parse_lines(stdout):
    """Each line of stdout as JSON; a line that is not whole JSON fails the test's assertion, and
    so does a record not valid against the schema."""
    return base.validated([json.loads(line) for line in stdout.decode("utf-8").split("\n") if line])


@unittest.skipUnless(SHIM or "--shim" in sys.argv, "needs the fault shim (Linux)")
class ReadErrors(Workspace):
    """A failed read, a file cut short or rewritten while it is read: the file fails, exit 1, and
    what was reported before stays, marked as partial."""

    def test_a_read_error_fails_the_file_and_keeps_what_came_before(self):
        path = self.write("eio.eps", many_packets(1024))
        data = read(path)
        bad = 512 * 1024
        modes: tuple[list[str], ...] = ([], ["--properties"])
        for mode in modes:
            with self.subTest(mode=mode):
                code, out, err = run("--json", *mode, path, base.sample("plain.eps"),
                                     env=faults("eio.eps", EIO_AT=bad))
                self.assertEqual(code, 1)
                self.assertEqual(err, "epsxmp: %s: read error at offset %d: Input/output error\n" % (path, bad))
                records = parse_lines(out)
                mine = [r for r in records if r["file"] == path]
                *packets, closing = mine
                self.assertEqual(closing, {"file": path, "type": 1580, "format": "eps", "error": closing["error"],
                                           "partial": True, "packets": len(packets)})
                self.assertGreater(len(packets), 100)
                if not mode:
                    found = [(r["offset"], r["length"]) for r in packets]
                    self.assertEqual(found, expected_packets(data)[:len(found)])
                self.assertEqual(records[-1]["file"], base.sample("plain.eps"), "the next file is scanned")

    def test_a_file_that_failed_after_its_packets_is_a_file_with_xmp(self):
        # As grep -l lists a file once a match is seen: -l lists it, -L does not, --summary
        # counts it with XMP, and the exit status still says that it failed (2, as grep's
        # trouble), but for -q, whose question a packet answered.
        path = self.write("eio.eps", many_packets(1024))
        bad = 512 * 1024
        reason = "epsxmp: %s: read error at offset %d: Input/output error\n" % (path, bad)
        kept = sum(1 for offset, length in expected_packets(read(path)) if offset + length < bad)
        plain = base.sample("plain.eps")
        none = base.sample("no-xmp.eps")
        for args, out, status in ((["-l"], [path, plain], 2), (["-l", "--properties"], [path, plain], 2),
                                  (["-l", "-j", "3"], [path, plain], 2), (["-L"], [none], 2), (["-q"], [], 0)):
            with self.subTest(args=args):
                code, got, err = run("--summary", *args, path, plain, none, env=faults("eio.eps", EIO_AT=bad))
                self.assertEqual(code, status)
                self.assertEqual(got, b"".join(n.encode() + b"\n" for n in out))
                self.assertEqual(err, reason + "epsxmp: 3 files, %d packets, 2 files with XMP, 1 error\n" % (kept + 1))

    def test_a_file_cut_or_rewritten_during_the_scan_fails(self):
        # One packet larger than the host's read-ahead block, so that it is read in several reads.
        body = b"<x:xmpmeta xmlns:x='adobe:ns:meta/'>" + b"<!-- padding -->\n" * 40000 + b"</x:xmpmeta>"
        data = b"\n".join([b"%!PS-Adobe-3.0 EPSF-3.0", BEGIN, body, END, b"showpage", b""])
        [(offset, length)] = expected_packets(data)
        middle = offset + length // 2
        for change in ("%d:%d:%d" % (middle, nth, size) for nth in (1, 2, 3) for size in (middle, -1)):
            with self.subTest(change=change):
                path = self.write("changing.eps", data)
                code, out, err = run("--json", path, env=faults("changing.eps", CHANGE_AT=change))
                records = parse_lines(out)
                now = read(path)
                for record in records[:-1]:
                    packet = record["packet"].encode("utf-8", "surrogateescape")
                    self.assertEqual(hashlib.sha256(packet).hexdigest(), record["sha256"])
                    self.assertIn(packet, (data[offset:offset + length], now[offset:offset + length]),
                                  "the bytes of one read, before the change or after it")
                if now == data:  # not read that often: the change was never made
                    self.assertEqual((code, err, len(records)), (0, "", 1))
                    continue
                self.assertEqual(code, 1, err)
                self.assertRegex(err, r"^epsxmp: %s: the file (shrank|changed) while it was read" % path)
                self.assertTrue(records[-1]["partial"])

def overlapping_packets(ends=10000, size=10 * 1000 * 1000):
    """One begin line, then `ends` end lines spread over about `size` bytes: packet N runs from
    the begin line to the Nth end line, so the packets overlap and add up to ends * size / 2."""
    head = b"%!PS-Adobe-3.0 EPSF-3.0\n" + BEGIN + b"\n<x:xmpmeta xmlns:x='adobe:ns:meta/'/>\n"
    filler = b"%" + b"f" * (size // ends - len(END) - 3) + b"\n"
    return head + (END + b"\n" + filler) * ends + b"showpage\n"


@unittest.skipUnless(SHIM or "--shim" in sys.argv, "needs the fault shim (Linux)")
class SelectingModes(Workspace):
    """-q, -l and -L print no packet and read none: the module's one pass over the file is all
    that is read, so a file of thousands of overlapping packets costs what its size costs, and
    no temporary file is needed."""

    def test_the_packets_are_never_read_nor_held(self):
        path = self.write("overlapping.eps", overlapping_packets())
        size = len(read(path))
        missing_tmp = os.path.join(self.dir, "no-such-folder")
        count = os.path.join(self.dir, "bytes-read")
        for args, out, status in ((["-l"], path.encode() + b"\n", 0), (["-L"], b"", 1), (["-q"], b"", 0),
                                  (["-l", "--properties"], path.encode() + b"\n", 0),
                                  (["-l", "-0", "-j", "2"], path.encode() + b"\0", 0)):
            with self.subTest(args=args):
                env = faults("overlapping.eps", COUNT_TO=count)
                env["TMPDIR"] = missing_tmp
                code, got, err = run("--summary", *args, path, env=env)
                self.assertEqual((code, got), (status, out), err)
                self.assertEqual(err, "epsxmp: 1 file, 10000 packets, 1 file with XMP, 0 errors\n")
                # Every byte once, and a little more for the file's type and the module's last block.
                self.assertLess(int(read(count)), size + 256 * 1024)

    def test_an_extract_still_reads_each_packet(self):
        path = self.write("three.eps", overlapping_packets(ends=3, size=3000))
        data = read(path)
        into = os.path.join(self.dir, "out")
        code, out, err = run("-l", "--extract", into, path)
        self.assertEqual((code, out, err), (0, path.encode() + b"\n", ""))
        self.assertEqual(sorted(os.listdir(into)), ["three.eps.%d.xmp" % i for i in (1, 2, 3)])
        for index, (offset, length) in enumerate(expected_packets(data), 1):
            self.assertEqual(read(os.path.join(into, "three.eps.%d.xmp" % index)), data[offset:offset + length])


class NameListLineEnds(Workspace):
    """The lines of a --files-from list end with LF; on Windows a CR before the LF is part of the
    line end (as `dir /b > list` writes a list), elsewhere a CR is a byte of the name."""

    def test_a_cr_before_the_lf_ends_the_line_on_windows_only(self):
        self.write("a.eps", many_packets(1))
        self.write("b.eps", read(base.sample("no-xmp.eps")))
        self.write("list.txt", b"a.eps\r\nb.eps\r\n")
        if WINDOWS:
            expected = (0, [("a.eps", 1), ("b.eps", None)])
        else:
            self.write("a.eps\r", many_packets(2))
            expected = (1, [("a.eps\r", 1), ("a.eps\r", 2), ("b.eps\r", None)])
        code, out, err = run("--json", "--files-from", "list.txt", cwd=self.dir)
        records = parse_lines(out)
        self.assertEqual((code, [(r["file"], r.get("index")) for r in records]), expected, err)
        if not WINDOWS:
            self.assertEqual(records[-1], {"file": "b.eps\r", "error": "No such file or directory"})

    def test_a_name_that_is_not_utf8_fails_alone(self):
        # Windows names files in UTF-16, so there such a name names no file; elsewhere it is bytes.
        self.write("a.eps", many_packets(1))
        self.write("list.txt", b"\xff.eps\na.eps\n")
        code, out, err = run("--json", "--files-from", "list.txt", cwd=self.dir)
        records = parse_lines(out)
        self.assertEqual(code, 1, err)
        if not WINDOWS:  # (the harness turns Windows separators into slashes, escapes too)
            self.assertEqual(records[0]["file"], "\udcff.eps")
        self.assertEqual([(r["file"], r.get("index")) for r in records[1:]], [("a.eps", 1)])
        self.assertEqual(records[0]["error"],
                         "the name is not valid UTF-8" if WINDOWS else "No such file or directory")


def run_to(stdout, *args, **popen):
    """Runs the command with standard output on the given file; (code, stderr text)."""
    done = subprocess.run(base.COMMAND + list(args), stdout=stdout, stderr=subprocess.PIPE, timeout=120, **popen)
    return done.returncode, plain(done.stderr.decode("utf-8", "replace"))


class SmallTmpfs(Workspace):
    """A workspace with a 64 KiB tmpfs mounted at self.small (needs the right to mount)."""

    def setUp(self):
        super().setUp()
        self.small: str | None = os.path.join(self.dir, "small")
        os.makedirs(self.small)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", self.small],
                                     capture_output=True).returncode != 0:
            self.small = None

    def tearDown(self):
        if self.small:
            subprocess.run(["umount", self.small], check=True)
        super().tearDown()


class Writes(SmallTmpfs):
    """Every write checked: a failure says "write error", ends the run, exits nonzero, and
    leaves no partial extracted file."""

    def test_a_failed_write_to_standard_output_ends_the_run(self):
        many = self.write("many.eps", many_packets(2000, filler=0))
        with open("/dev/full", "wb") as full:
            code, err = run_to(full, "--json", base.sample("plain.eps"))
            self.assertEqual((code, err), (1, "epsxmp: write error: No space left on device\n"))
            # A list that could not be written answers nothing: trouble, as grep -l says it.
            code, err = run_to(full, "-l", base.sample("plain.eps"))
            self.assertEqual((code, err), (2, "epsxmp: write error: No space left on device\n"))
        if self.small:
            with open(os.path.join(self.small, "out.json"), "wb") as out:
                code, err = run_to(out, "--json", many, many)
            self.assertEqual(code, 1)
            self.assertRegex(err, "^epsxmp: write error: %s\n$" % NO_SPACE)
        if not WINDOWS:
            # A closed standard output; a broken pipe with SIGPIPE ignored.
            code, err = run_to(None, "--json", base.sample("plain.eps"), preexec_fn=lambda: os.close(1))
            self.assertEqual((code, err), (1, "epsxmp: write error: Bad file descriptor\n"))
            reader, writer = os.pipe()
            os.close(reader)
            code, err = run_to(writer, "--json", many, restore_signals=False,
                               preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
            os.close(writer)
            self.assertEqual((code, err), (1, "epsxmp: write error: Broken pipe\n"))

    def test_a_failed_write_of_an_extracted_file_ends_the_run_and_leaves_only_whole_files(self):
        if not self.small:
            self.skipTest("no tmpfs could be mounted")
        names = [self.write("in/f%02d.eps" % i, many_packets(1, filler=0).replace(b"n='0'", b"n='%s'" % (b"x" * 9000)))
                 for i in range(12)]
        into = os.path.join(self.small, "out")
        for jobs in ("1", "4"):
            with self.subTest(jobs=jobs):
                code, out, err = run("-j", jobs, "--extract", into, *names)
                self.assertEqual(code, 1)
                self.assertRegex(err, r"^epsxmp: write error: .*%s/f\d\d\.eps\.1\.xmp: %s\n$" % (into, NO_SPACE))
                packet = expected_packets(read(names[0]))[0]
                left = sorted(os.listdir(into))
                self.assertTrue(all(not n.startswith(".") for n in left), left)
                for name in left:
                    self.assertEqual(len(read(os.path.join(into, name))), packet[1], "whole files only")
                for name in left:
                    os.remove(os.path.join(into, name))

    @unittest.skipIf(WINDOWS, "descriptors closed at start: a POSIX matter (Windows opens files as handles)")
    def test_closed_descriptors_never_send_output_into_extracted_files(self):
        names = [self.write("in/f%d.eps" % i, many_packets(3, filler=2)) for i in range(8)]
        for closed in (1, 2):
            with self.subTest(closed=closed):
                into = os.path.join(self.dir, "out%d" % closed)
                code, err = run_to(subprocess.DEVNULL, "-j", "4", "--json", "--extract", into,
                                   os.path.join(self.dir, "missing.eps"), *names,
                                   preexec_fn=lambda: os.close(closed))
                self.assertEqual(code, 1)
                if closed == 1:
                    self.assertIn("epsxmp: write error: Bad file descriptor\n", err)
                for name in os.listdir(into):
                    data = read(os.path.join(into, name))
                    self.assertTrue(data.startswith(BEGIN) and data.endswith(END), (name, data[:80]))


@unittest.skipIf(WINDOWS, "signals: POSIX (the Windows build handles console control events)")
@unittest.skipUnless(SHIM or "--shim" in sys.argv, "needs the fault shim (Linux), which holds the extract midway")
class Interrupts(Workspace):
    """SIGINT, SIGTERM or SIGHUP during a large extract: no partial file under a final name, no
    temporary file left, the signal's status."""

    def test_a_signal_during_an_extract_leaves_nothing_half_done(self):
        body = b"<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n" + (b"<!--" + b"p" * 1019 + b"-->\n") * 64 * 1024
        path = self.write("large.eps", b"\n".join([b"%!PS-Adobe-3.0", BEGIN, body + b"</x:xmpmeta>", END, b""]))
        [(offset, length)] = expected_packets(read(path))
        paused = os.path.join(self.dir, "paused")
        os.mkfifo(paused)
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig):
                into = os.path.join(self.dir, "out-%d" % sig)
                os.makedirs(into)
                # Held at the packet's middle when the extract reads it (the scan read it first),
                # until the signal: however fast the machine, the signal comes midway.
                held = os.open(paused, os.O_RDONLY | os.O_NONBLOCK)
                env = dict(os.environ, **faults("large.eps", PAUSE_AT="%d:2:%s" % (offset + length // 2, paused)))
                child = subprocess.Popen(base.COMMAND + ["--extract", into, path], stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, env=env)
                midway, _, _ = select.select([held], [], [], 120)
                os.close(held)
                child.send_signal(sig)
                out, err = child.communicate(timeout=60)
                self.assertTrue(midway, "the extract was not held midway: %r" % err)
                self.assertEqual(child.returncode, -sig, err)
                # Held midway, the extract is not whole: it has no name, and nothing is left.
                self.assertEqual(os.listdir(into), [], "no partial file, no temporary file")


@unittest.skipUnless(SHIM or "--shim" in sys.argv or "--wine-shim" in sys.argv, "needs the fault shim")
class ExtractSignals(Workspace):
    """Extracts stopped at any point, by any signal, SIGKILL too: only whole files under final
    names, nothing else in DIR, also where the file system refuses unnamed files; a name taken
    meanwhile is not replaced; signals the caller ignored stay ignored; a write that takes no byte
    is a failed write. The shim holds each write into DIR until the test lets it go, so the run
    lasts as long as the test wants (under Wine too: Wine's own writes are the ones held)."""

    COUNT = 8

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if WINDOWS:
            # Wine's server, and the programs the first client of a prefix starts, inherit that
            # client's descriptors and environment: started by a held run, they would hold its
            # gate and its fault settings. So the server is started here to outlive the runs
            # (60 s after its last client), and a plain run brings the prefix's programs up.
            prefix = dict(os.environ, WINEPREFIX=os.environ.get("EPSXMP_WINEPREFIX", ""))
            subprocess.run(["wineserver", "-p60"], env=prefix, check=False, timeout=120)
            subprocess.run(base.COMMAND + ["--version"], capture_output=True, check=True, timeout=120)

    def setUp(self):
        super().setUp()
        self.data = many_packets(self.COUNT, filler=2)
        self.path = self.write("in/x.eps", self.data)
        self.packets = [self.data[offset:offset + length] for offset, length in expected_packets(self.data)]
        self.into = os.path.realpath(os.path.join(self.dir, "out"))
        os.makedirs(self.into)
        try:
            os.close(os.open(self.into, os.O_TMPFILE | os.O_WRONLY, 0o600))
            self.unnamed_here = not WINDOWS  # Windows has no unnamed files
        except OSError:
            self.unnamed_here = False

    def start(self, unnamed=True, ignore=()):
        """Starts an extract of x.eps held at its first write; (process, ready, go): a byte comes
        on ready before each write into DIR, which waits for a byte on go (all go at its end)."""
        ready, ready_child = os.pipe()
        go_child, go = os.pipe()
        env = dict(os.environ, LD_PRELOAD=SHIM, EPSXMP_FAULT_DIR=self.into,
                   EPSXMP_FAULT_GATE="%d:%d" % (ready_child, go_child),
                   ASAN_OPTIONS="verify_asan_link_order=0:" + os.environ.get("ASAN_OPTIONS", ""))
        if not unnamed:
            env["EPSXMP_FAULT_NO_TMPFILE"] = "1"

        def ignored():
            # Only those asked for: a test run in the background of a shell has SIGINT ignored.
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                signal.signal(sig, signal.SIG_IGN if sig in ignore else signal.SIG_DFL)
        child = subprocess.Popen(base.COMMAND + ["--json", "--extract", self.into, self.path], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=(ready_child, go_child),
                                 preexec_fn=ignored)
        os.close(ready_child)
        os.close(go_child)
        self.addCleanup(child.kill)
        self.addCleanup(os.close, ready)
        self.child = child
        return child, ready, go

    def wait_for_write(self, child, ready):
        """Returns when the command is held before a write into DIR."""
        readable, _, _ = select.select([ready], [], [], 120)  # a safety net: the step comes or the run ends
        step = os.read(ready, 1) if readable else b""
        if step != b"w":
            child.kill()
            err = child.communicate()[1][-2000:]
            self.fail("no write into DIR came; the run ended with status %s: %r" % (child.returncode, err))

    def let_go(self, child, go):
        """Lets the held write go; a run that ended while held fails with what it said."""
        try:
            os.write(go, b"g")
        except BrokenPipeError:
            out, err = child.communicate(timeout=120)
            self.fail("the run ended while a write was held, status %s: %r %r" % (child.returncode, out[-500:],
                                                                                  err[-2000:]))

    def left(self):
        """What DIR holds, each file checked whole: [packet index, ...] of the files there."""
        found = []
        for name in sorted(os.listdir(self.into)):
            match = re.fullmatch(r"x\.eps\.(\d+)\.xmp", name)
            assert match is not None, "only final names in DIR: %r" % name
            index = int(match.group(1))
            self.assertEqual(read(os.path.join(self.into, name)), self.packets[index - 1], "whole files only")
            found.append(index)
        return sorted(found)

    def held_files(self, child):
        """The files in DIR the command has open: (unnamed ones, named ones)."""
        links = []
        for fd in os.listdir("/proc/%d/fd" % child.pid):
            try:
                links.append(os.readlink("/proc/%d/fd/%s" % (child.pid, fd)))
            except OSError:
                pass
        mine = [link for link in links if link.startswith(self.into + "/")]
        return ([link for link in mine if link.endswith(" (deleted)")],
                [link for link in mine if not link.endswith(" (deleted)")])

    def check_held_file(self, unnamed, index):
        """Held before a write of packet index: what DIR and the command's descriptors show."""
        hidden = [n for n in os.listdir(self.into) if n.startswith(".")]
        if unnamed:
            open_unnamed, open_named = self.held_files(self.child)
            self.assertEqual((hidden, len(open_unnamed), open_named), ([], 1, []), "written into an unnamed file")
        else:
            self.assertEqual(len(hidden), 1, "the named file where unnamed ones are refused, or on Windows")
            self.assertRegex(hidden[0], r"^\.x\.eps\.%d\.xmp\.\d+\.tmp$" % index)

    def test_a_killed_run_leaves_only_whole_files(self):
        if not WINDOWS and not self.unnamed_here:
            self.skipTest("this file system has no unnamed files: a killed run cannot remove a named one")
        # Under Wine a run held past its first write sometimes finds its gate's descriptor gone
        # (EBADF) in a new prefix, and then runs to its end: there it is killed at its first.
        for steps in (0,) if WINDOWS else (0, 1, 3):
            with self.subTest(steps=steps):
                for name in os.listdir(self.into):
                    os.remove(os.path.join(self.into, name))
                child, ready, go = self.start(unnamed=True)
                for _ in range(steps):
                    self.wait_for_write(child, ready)
                    self.let_go(child, go)
                self.wait_for_write(child, ready)
                self.check_held_file(self.unnamed_here, steps + 1)
                child.kill()
                child.wait(timeout=120)
                os.close(go)
                if WINDOWS:
                    # Wine's server closes a killed process's handles, and so deletes its file
                    # marked for deletion, on its own time: waited for, with a safety net.
                    deadline = time.monotonic() + 60
                    while any(n.startswith(".") for n in os.listdir(self.into)) and time.monotonic() < deadline:
                        time.sleep(0.01)
                self.assertEqual(self.left(), list(range(1, steps + 1)))

    def test_a_name_taken_while_the_file_is_written_is_not_replaced(self):
        child, ready, go = self.start(unnamed=True)
        self.wait_for_write(child, ready)
        taken = os.path.join(self.into, "x.eps.1.xmp")
        with open(taken, "wb") as f:
            f.write(b"someone else's")
        os.close(go)
        out, err = child.communicate(timeout=120)
        self.assertEqual((child.returncode, plain(err.decode())), (
            1, "epsxmp: %s: cannot extract packet 1 to %s: it already exists\n" % (self.path, taken)))
        self.assertEqual(read(taken), b"someone else's")
        os.remove(taken)
        self.assertEqual(self.left(), list(range(2, self.COUNT + 1)), "the others extracted, no file left")

    @unittest.skipIf(WINDOWS, "POSIX signals (the Windows build takes console control events)")
    def test_a_signal_at_any_point_of_an_extract_leaves_only_whole_files(self):
        kinds = [True, False] if self.unnamed_here else [False]
        for unnamed in kinds:
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                for steps in range(self.COUNT - 1):
                    for held in (True, False):
                        with self.subTest(unnamed=unnamed, signal=sig.name, steps=steps, held=held):
                            self.interrupt(unnamed, sig, steps, held)

    def interrupt(self, unnamed, sig, steps, held):
        """Lets steps writes go, then signals the command: held before the next write, or at once
        (while it finishes a file and makes the next)."""
        for name in os.listdir(self.into):
            os.remove(os.path.join(self.into, name))
        child, ready, go = self.start(unnamed=unnamed)
        try:
            for _ in range(steps):
                self.wait_for_write(child, ready)
                os.write(go, b"g")
            if held:
                self.wait_for_write(child, ready)
                self.check_held_file(unnamed, steps + 1)
            child.send_signal(sig)
            child.wait(timeout=120)  # a safety net; go stays open, so the run cannot finish
        finally:
            if child.poll() is None:  # a failed check: the run must not go on into the next case's DIR
                child.kill()
                child.wait()
            os.close(go)
        err = child.communicate()[1].decode("utf-8", "replace")
        self.assertEqual(child.returncode, -sig, err)
        left = self.left()
        self.assertEqual(left, list(range(1, len(left) + 1)), "files in order")
        # Held, steps files are whole; at once, the last one let go may not be.
        self.assertIn(len(left), (steps,) if held else (max(steps - 1, 0), steps))

    @unittest.skipIf(WINDOWS, "POSIX signals")
    def test_signals_the_caller_ignored_stay_ignored(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                for name in os.listdir(self.into):
                    os.remove(os.path.join(self.into, name))
                child, ready, go = self.start(ignore=(sig,))
                self.wait_for_write(child, ready)
                with open("/proc/%d/status" % child.pid) as f:
                    mask = re.search(r"^SigIgn:\t(\w+)$", f.read(), re.M)
                assert mask is not None, "no SigIgn in the child's status"
                ignored = int(mask.group(1), 16)
                self.assertTrue(ignored & (1 << (sig - 1)), "left ignored")
                # (Which signals the threads block cannot be read reliably: a thread being made has
                # them all blocked for a moment.)
                child.send_signal(sig)
                os.write(go, b"g")
                for _ in range(self.COUNT - 1):  # write by write: a run the signal ended shows at once
                    self.wait_for_write(child, ready)
                    os.write(go, b"g")
                os.close(go)
                out, err = child.communicate(timeout=120)
                self.assertEqual((child.returncode, err.decode()), (0, ""))
                records = parse_lines(out)
                self.assertEqual([r["extracted"] for r in records],
                                 [os.path.join(self.into, "x.eps.%d.xmp" % i) for i in range(1, self.COUNT + 1)])
                self.assertEqual(self.left(), list(range(1, self.COUNT + 1)))

    @unittest.skipIf(WINDOWS, "Wine itself writes again when a write takes no byte")
    def test_a_write_that_takes_no_byte_fails_as_a_full_disk(self):
        for unnamed in (True, False):
            for jobs in ("1", "4"):
                with self.subTest(unnamed=unnamed, jobs=jobs):
                    settings = {"DIR": self.into, "WRITE_ZERO": 1}
                    if not unnamed:
                        settings["NO_TMPFILE"] = 1
                    code, out, err = run("-j", jobs, "--extract", self.into, self.path, self.path,
                                         env=faults("x.eps", **settings), timeout=120)  # the timeout: a safety net
                    self.assertEqual((code, err), (1, "epsxmp: write error: %s/x.eps.1.xmp: No space left on device\n"
                                                   % self.into))
                    self.assertEqual(os.listdir(self.into), [])


class ExtractNames(Workspace):
    """Below DIR each file keeps its path relative to its operand; names are settled in input
    order, the same at any -j; DIR is made when missing; a failed extract prints no text."""

    def test_same_named_files_keep_their_folders_and_runs_agree_at_any_jobs(self):
        tree = {"a/x.eps": many_packets(2), "b/x.eps": many_packets(3), "b/deep/x.eps": many_packets(1),
                "x.eps": many_packets(1)}
        for name, data in tree.items():
            self.write("tree/" + name, data)
        other = self.write("other/x.eps", many_packets(2))
        results: list[tuple[int, bytes, str, dict[str, bytes]]] = []
        for jobs in ("1", "8", "1", "8"):
            into = os.path.join(self.dir, "out-%d" % len(results), "made", "here")
            code, out, err = run("-r", "-j", jobs, "--extract", into, os.path.join(self.dir, "tree"), other)
            files: dict[str, bytes] = {}
            for folder, _, names in os.walk(into):
                for name in names:
                    files[os.path.relpath(os.path.join(folder, name), into)] = read(os.path.join(folder, name))
            results.append((code, out.replace(into.encode(), b"DIR"), err.replace(into, "DIR"), files))
        self.assertEqual(results[1:], results[:1] * 3, "the same at -j 1 and -j 8")
        code, out, err, files = results[0]
        expected = {}
        for name, data in tree.items():
            for index, (offset, length) in enumerate(expected_packets(data), 1):
                expected[os.path.join(*name.split("/")) + ".%d.xmp" % index] = data[offset:offset + length]
        self.assertEqual(files, expected)
        self.assertEqual(code, 1)
        self.assertEqual(err, "".join("epsxmp: %s: cannot extract packet %d to %s: the name is %s's, an earlier "
                                      "file of the same name\n" % (other, i, os.path.join("DIR", "x.eps.%d.xmp" % i),
                                                                    os.path.join(self.dir, "tree", "x.eps"))
                                      for i in (1, 2)))
        for index, (offset, length) in enumerate(expected_packets(read(other)), 1):
            digest = hashlib.sha256(read(other)[offset:offset + length]).hexdigest()[:12].encode()
            self.assertIn(b"%s: packet %d: offset %d, length %d, sha256 %s, EPS, not extracted" % (
                other.encode(), index, offset, length, digest), out)
        self.assertNotIn(b"xmpmeta", out, "no packet text in place of a failed extract")


class PropertyLimits(Workspace):
    """Property mode refuses, packet by packet, what would make the XMP parser overflow its stack
    or take unbounded memory, before the parser sees it; what came before is kept."""

    def test_a_deeply_nested_or_huge_packet_is_refused_and_the_others_are_reported(self):
        xmp = b"<x:xmpmeta xmlns:x='adobe:ns:meta/'>%s</x:xmpmeta>"
        nested = xmp % (b"<a>" * 30000 + b"</a>" * 30000)
        shallow = xmp % (b"<!-- <a><a> -->" + b"<a x='>'>" * 99 + b"</a>" * 99)
        huge = xmp % (b"<!--" + b"h" * 1023 + b"-->\n") * (33 * 1024)
        cases = [("nested.eps", nested, "elements nested more than 100 deep: not parsed"),
                 ("shallow.eps", shallow, None),  # as deep as allowed: the parser reads it
                 ("huge.eps", huge, "larger than 32 MiB: not parsed")]
        paths = [self.write(name, b"\n".join([b"%!PS-Adobe-3.0", BEGIN, body, END, b""])) for name, body, _ in cases]
        into = os.path.join(self.dir, "out")
        code, out, err = run("--json", "--properties", "--extract", into, base.sample("plain.eps"), *paths)
        self.assertEqual(code, 0, err)
        records = parse_lines(out)
        self.assertEqual(records[0]["file"], base.sample("plain.eps"), "the records before are kept")
        self.assertNotIn("error", records[0])
        for (name, body, error), path, record in zip(cases, paths, records[1:]):
            with self.subTest(name):
                self.assertEqual((record["file"], record.get("error"), record["properties"]), (path, error, []))
                [(offset, length)] = expected_packets(read(path))
                packet = read(path)[offset:offset + length]
                self.assertEqual(record["sha256"], hashlib.sha256(packet).hexdigest(), "over the whole packet")
                self.assertEqual(read(record["extracted"]), packet)

    def test_a_packet_over_the_property_or_namespace_limit_is_refused_and_one_at_the_limits_is_parsed(self):
        # Counted: xmpmeta, RDF, Description, its rdf:about, subject and Bag, then one rdf:li per
        # item (6 + items); namespaces x, rdf and dc, then the extra distinct URIs (3 + extra).
        def packet(items, extra=(), comment=b""):
            declarations = b"".join(b" xmlns:n%d='%s'" % (i, uri) for i, uri in enumerate(extra))
            return (b"<x:xmpmeta xmlns:x='adobe:ns:meta/'>" + comment +
                    b"<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                    b"<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'" + declarations +
                    b"><dc:subject><rdf:Bag>" + b"<rdf:li>s</rdf:li>" * items +
                    b"</rdf:Bag></dc:subject></rdf:Description></rdf:RDF></x:xmpmeta>")

        limits = {"THISTLE_MAX_PROPERTIES": "20", "THISTLE_MAX_NAMESPACES": "5"}
        at_limits = packet(14, [b"u:a", b"u:b", b"u:a"])  # u:a twice: one namespace
        cases = [
            ("properties-at.eps", at_limits, None),
            ("properties-over.eps", packet(15), "more than 20 properties (XML elements and attributes): not parsed"),
            # A comment and a quoted '>' hold no element: not counted.
            ("commented.eps", packet(14, comment=b"<!-- <a/><b/> --><?pi <c/> ?>"), None),
            ("namespaces-over.eps", packet(1, [b"u:a", b"u:b", b"u:c"]), "more than 5 distinct namespaces: not parsed"),
        ]
        paths = [self.write(name, b"\n".join([b"%!PS-Adobe-3.0", BEGIN, body, END, b""])) for name, body, _ in cases]
        into = os.path.join(self.dir, "out")
        code, out, err = run("--json", "--properties", "--extract", into, *paths, env=limits)
        self.assertEqual(code, 0, err)
        for (name, body, error), path, record in zip(cases, paths, parse_lines(out)):
            with self.subTest(name):
                self.assertEqual((record["file"], record.get("error")), (path, error))
                subjects = [p["value"] for p in record["properties"] if p["path"].startswith("dc:subject[")]
                self.assertEqual(subjects, ["s"] * 14 if error is None else [])
                [(offset, length)] = expected_packets(read(path))
                packet_bytes = read(path)[offset:offset + length]
                self.assertEqual(record["sha256"], hashlib.sha256(packet_bytes).hexdigest())
                self.assertEqual(read(record["extracted"]), packet_bytes)
        code, out, err = run("--properties", paths[1], env=limits)
        self.assertEqual(code, 0, err)
        self.assertIn(b"more than 20 properties (XML elements and attributes): not parsed", out)

        # The same packets at the limits the service has without the environment's: all parsed.
        code, out, err = run("--json", "--properties", *paths)
        self.assertEqual((code, [r.get("error") for r in parse_lines(out)]), (0, [None] * len(cases)), err)

    def test_the_namespaces_of_one_packet_are_not_kept_for_the_next(self):
        # The parser names a namespace by the prefix it was first seen with: a prefix kept from
        # an earlier packet would rename the properties of every later one, in any file.
        def eps(prefix, uri):
            body = (b"<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                    b"<rdf:Description rdf:about='' xmlns:%s='%s' %s:a='1'/></rdf:RDF></x:xmpmeta>" % (prefix, uri, prefix))
            return b"\n".join([b"%!PS-Adobe-3.0", BEGIN, body, END, b""])

        files = [("foo.eps", eps(b"foo", b"u:x")), ("bar.eps", eps(b"bar", b"u:x")),
                 ("dc.eps", eps(b"d", b"http://purl.org/dc/elements/1.1/"))]  # the parser's own: dc
        paths = [self.write(name, data) for name, data in files] * 2
        for jobs in ("1", "4"):
            with self.subTest(jobs=jobs):
                code, out, err = run("--json", "--properties", "-j", jobs, *paths)
                self.assertEqual(code, 0, err)
                self.assertEqual([[p["path"] for p in r["properties"]] for r in parse_lines(out)],
                                 [["foo:a"], ["bar:a"], ["dc:a"]] * 2)

    def test_a_limit_set_to_anything_but_a_count_refuses_every_packet_and_names_the_variable(self):
        path = self.write("plain.eps", read(base.sample("plain.eps")))
        for name in ("THISTLE_MAX_PROPERTIES", "THISTLE_MAX_NAMESPACES"):
            for value in ("", "0", "-5", "12x", "4294967296"):
                with self.subTest(name=name, value=value):
                    code, out, err = run("--json", "--properties", path, env={name: value})
                    self.assertEqual(code, 0, err + out.decode("utf-8", "replace"))
                    [record] = parse_lines(out)
                    self.assertEqual((record.get("error"), record["properties"]), (
                        "the environment's %s is not a whole number from 1 to 4294967295: not parsed" % name, []))
        code, out, err = run("--json", "--properties", path, env={"THISTLE_MAX_PROPERTIES": "4294967295"})
        self.assertNotIn("error", parse_lines(out)[0])


@unittest.skipIf(WINDOWS, "address-space limits: Linux")
class Parallel(Workspace):
    """-j within bounded memory: output far larger than the memory allowed is written whole and
    in order; threads that cannot be made mean fewer workers, not a crash."""

    LIMIT = 250 << 20  # the old way needed 500 MiB of address space for the output below

    def run_limited(self, *args):
        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (self.LIMIT, self.LIMIT))
        env = dict(os.environ, MALLOC_ARENA_MAX="1")  # one heap: address space is then what is used
        done = subprocess.run(base.COMMAND + list(args), capture_output=True, preexec_fn=limit, env=env,
                              timeout=300)
        return done.returncode, done.stdout, done.stderr.decode()

    def setUp(self):
        super().setUp()
        code, _, err = self.run_limited("--version")
        if code != 0:
            self.skipTest("this build needs more address space than the limit (a sanitizer's): " + err[:200])

    def test_output_larger_than_the_memory_limit_is_written_in_order(self):
        # Each byte 0x80 becomes "\udc80" in JSON: 8 files of 4 MiB give 200 MB of records.
        body = (b"\x80" * 1023 + b"\n") * 4096
        names = [self.write("big/f%d.eps" % i, b"\n".join([b"%!PS-Adobe-3.0", BEGIN, body + b"%d" % i, END, b""]))
                 for i in range(8)]
        code, out, err = self.run_limited("--json", "-j", "4", *names)
        self.assertEqual((code, err), (0, ""))
        records = parse_lines(out)
        self.assertEqual([r["file"] for r in records], names)
        for name, record in zip(names, records):
            packet = record["packet"].encode("utf-8", "surrogateescape")
            self.assertEqual(hashlib.sha256(packet).hexdigest(), record["sha256"])
            self.assertTrue(packet.startswith(BEGIN) and packet.endswith(END))
            self.assertEqual(len(packet), record["length"])

    def test_a_list_longer_than_the_memory_limit_is_scanned_as_it_is_read(self):
        # 1,500,000 empty names (each its own error) before a file with a packet: held whole,
        # the list and its jobs took more than the limit.
        listed = b"\n" * 1500000 + base.sample("plain.eps").encode() + b"\n"
        for jobs in ("1", "2"):
            with self.subTest(jobs=jobs):
                def limit():
                    resource.setrlimit(resource.RLIMIT_AS, (self.LIMIT, self.LIMIT))
                # Standard error says each empty name; only its last line is kept here.
                done = subprocess.run(base.COMMAND + ["-q", "-j", jobs, "--files-from", "-"], input=listed,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limit,
                                      timeout=300, env=dict(os.environ, MALLOC_ARENA_MAX="1"))
                self.assertEqual((done.returncode, done.stdout), (0, b""), done.stderr[-300:])
                self.assertTrue(done.stderr.endswith(b"\nepsxmp: '': an empty name names no file\n"))

    @unittest.skipUnless(SHIM or "--shim" in sys.argv, "needs the fault shim (Linux), which refuses threads")
    def test_threads_that_cannot_be_made_mean_fewer_workers(self):
        # The shim refuses threads past a count, as a full address space does; an address-space
        # limit itself would leave to the scheduler whether a thread or a scan meets it first.
        names = [self.write("small/f%03d.eps" % i, many_packets(2, filler=1)) for i in range(100)]
        _, serial, _ = run("--json", *names)
        for allowed in (1, 2, 5):
            with self.subTest(threads=allowed):
                code, out, err = run("--json", "-j", "64", *names, env=faults("none", THREADS=allowed))
                self.assertEqual(code, 0, err)
                self.assertRegex(err, r"^epsxmp: warning: \d+ of 64 workers started \(Resource temporarily unavailable\)\n$")
                self.assertEqual(out, serial)
                # -q prints no warnings: the exit status tells.
                self.assertEqual(run("-q", "-j", "64", *names, env=faults("none", THREADS=allowed))[::2], (0, ""))


class SmallHoles(Workspace):
    """An empty operand, a pseudo-file that reports size 0, directory links under -r."""

    def test_an_empty_operand_is_an_error(self):
        for args in ([""], ["-r", ""], ["", base.sample("plain.eps")]):
            with self.subTest(args=args):
                code, out, err = run(*args)
                self.assertEqual(code, 1)
                self.assertEqual(err, "epsxmp: '': an empty name names no file\n")
                self.assertEqual(out.count(b": packet 1: "), len(args) - 1 - (args[0] == "-r"))

    def test_links_to_directories_are_not_followed(self):
        self.write("tree/a.eps", many_packets(1))
        self.write("tree/sub/b.eps", many_packets(1))
        os.symlink(".", os.path.join(self.dir, "tree", "self"))
        os.symlink("..", os.path.join(self.dir, "tree", "sub", "up"))
        code, out, err = run("-r", os.path.join(self.dir, "tree"), timeout=60)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual([line.split(b": ")[0] for line in out.splitlines() if b": packet " in line],
                         [os.path.join(self.dir, "tree", n).encode() for n in ("a.eps", "sub/b.eps")])

    @unittest.skipIf(WINDOWS or not os.path.exists("/proc/self/environ"), "Linux's /proc")
    def test_a_pseudo_file_that_reports_size_0_is_refused(self):
        # The command's own environment, as /proc shows it: EPS text holding a packet, size 0.
        text = "x\n%s\n<x:xmpmeta xmlns:x='adobe:ns:meta/'/>\n%s\n" % (BEGIN.decode(), END.decode())
        env = {"%!PS-Adobe-3.0 EPSF-3.0": text}
        env.update({k: v for k, v in os.environ.items() if k.startswith(("ASAN", "UBSAN", "LSAN", "PATH"))})
        done = subprocess.run(base.COMMAND + ["/proc/self/environ"], capture_output=True, env=env, timeout=60)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr.decode(),
                         "epsxmp: /proc/self/environ: reports size 0 but has data (a pseudo-file): not scanned\n")


class NamesWindowsWouldChange(Workspace):
    """Names that Win32's path rules read as a device (AUX, NUL, COM1, ... with any extension) or
    trim (a trailing dot or space) are each that file, as an operand, under -r and as an extract
    name; the names shown are the ones given."""

    FILES = ["aux.eps", "com1.eps", "con.eps", "nul.eps", "prn.eps", "LPT1.x.eps", "dot.eps", "dot.eps.",
             "space.eps ", "dir/nul.eps", "dir./nul.eps"]

    def setUp(self):
        super().setUp()
        self.tree = os.path.join(self.dir, "tree")
        for name in self.FILES:
            body = b"<x:xmpmeta xmlns:x='adobe:ns:meta/'><t>%s</t></x:xmpmeta>" % name.encode()
            self.write("tree/" + name, b"\n".join([b"%!PS-Adobe-3.0 EPSF-3.0", BEGIN, body, END, b""]))

    def check_records(self, out, names, extracted_into=None):
        records = parse_lines(out)
        self.assertEqual([r["file"] for r in records], [os.path.join(self.tree, n) for n in names])
        for name, record in zip(names, records):
            data = read(os.path.join(self.tree, name))
            [(offset, length)] = expected_packets(data)
            self.assertEqual(record["sha256"], hashlib.sha256(data[offset:offset + length]).hexdigest(), name)
            if extracted_into:
                self.assertEqual(record["extracted"], os.path.join(extracted_into, name + ".1.xmp"))
                self.assertEqual(read(record["extracted"]), data[offset:offset + length], name)

    def test_each_name_is_read_as_its_own_file(self):
        # A device opened in place of the file waits for input: the timeout only ends a hung run.
        code, out, err = run("--json", *[os.path.join(self.tree, n) for n in self.FILES], timeout=60)
        self.assertEqual((code, err), (0, ""))
        self.check_records(out, self.FILES)

    def test_a_directory_walk_finds_and_extracts_every_name(self):
        into = os.path.join(self.dir, "out")
        code, out, err = run("--json", "-r", "--extract", into, self.tree, timeout=60)
        self.assertEqual((code, err), (0, ""))
        top = sorted(n for n in self.FILES if "/" not in n)
        self.check_records(out, top + ["dir/nul.eps", "dir./nul.eps"], extracted_into=into)


if __name__ == "__main__":
    args = sys.argv[1:]
    WINDOWS = "--windows" in args
    command_start = args.index("--")
    options, base.COMMAND = args[:command_start], args[command_start + 1:]
    base.SAMPLES = options[options.index("--samples") + 1]
    if "--shim" in options:
        SHIM = options[options.index("--shim") + 1]
    if "--wine-shim" in options:
        SHIM = options[options.index("--wine-shim") + 1]
    suite = unittest.TestSuite()
    loader = unittest.TestLoader()
    for case in [ReadErrors, Writes, Interrupts, ExtractSignals, ExtractNames, PropertyLimits, Parallel, SmallHoles,
                 NamesWindowsWouldChange, SelectingModes, NameListLineEnds]:
        suite.addTests(loader.loadTestsFromTestCase(case))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
