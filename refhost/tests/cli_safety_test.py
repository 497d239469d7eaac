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
import subprocess
import sys
import unittest

import cli_test as base
from cli_test import BEGIN, END, Workspace, expected_packets, read

SHIM = ""  # set from --shim
WINDOWS = "--windows" in sys.argv


def run(*args, **kwargs):
    """cli_test.run, with standard error's line ends as on Linux (the Windows C runtime writes
    it in text mode)."""
    code, out, err = base.run(*args, **kwargs)
    return code, out, err.replace("\r\n", "\n")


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
    """Each line of stdout as JSON; a line that is not whole JSON fails the test's assertion."""
    return [json.loads(line) for line in stdout.decode("utf-8").split("\n") if line]


@unittest.skipUnless(SHIM or "--shim" in sys.argv, "needs the fault shim (Linux)")
class ReadErrors(Workspace):
    """A failed read, a file cut short or rewritten while it is read: the file fails, exit 1, and
    what was reported before stays, marked as partial."""

    def test_a_read_error_fails_the_file_and_keeps_what_came_before(self):
        path = self.write("eio.eps", many_packets(1024))
        data = read(path)
        bad = 512 * 1024
        for mode in ([], ["--properties"]):
            with self.subTest(mode=mode):
                code, out, err = run("--json", *mode, path, base.sample("plain.eps"),
                                     env=faults("eio.eps", EIO_AT=bad))
                self.assertEqual(code, 1)
                self.assertEqual(err, "epsxmp: %s: read error at offset %d: Input/output error\n" % (path, bad))
                records = parse_lines(out)
                mine = [r for r in records if r["file"] == path]
                *packets, closing = mine
                self.assertEqual(closing, {"file": path, "type": 1580, "error": closing["error"],
                                           "partial": True, "packets": len(packets)})
                self.assertGreater(len(packets), 100)
                if not mode:
                    found = [(r["offset"], r["length"]) for r in packets]
                    self.assertEqual(found, expected_packets(data)[:len(found)])
                self.assertEqual(records[-1]["file"], base.sample("plain.eps"), "the next file is scanned")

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

class SmallHoles(Workspace):
    """An empty operand, a pseudo-file that reports size 0, directory links under -r."""

    def test_an_empty_operand_is_an_error(self):
        for args in ([""], ["-r", ""], ["", base.sample("plain.eps")]):
            with self.subTest(args=args):
                code, out, err = run(*args)
                self.assertEqual(code, 1)
                self.assertEqual(err, "epsxmp: '': an empty name names no file\n")
                self.assertEqual(out.count(b": packet 1: "), len(args) - 1 - (args[0] == "-r"))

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


if __name__ == "__main__":
    args = sys.argv[1:]
    WINDOWS = "--windows" in args
    command_start = args.index("--")
    options, base.COMMAND = args[:command_start], args[command_start + 1:]
    base.SAMPLES = options[options.index("--samples") + 1]
    if "--shim" in options:
        SHIM = options[options.index("--shim") + 1]
    suite = unittest.TestSuite()
    loader = unittest.TestLoader()
    for case in [ReadErrors, SmallHoles]:
        suite.addTests(loader.loadTestsFromTestCase(case))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
