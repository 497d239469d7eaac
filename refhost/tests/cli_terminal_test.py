#!/usr/bin/env python3
"""The epsxmp command on a terminal: its progress line on a real pseudo-terminal, what it shows,
and that it is erased at the end of the run and when SIGINT or SIGTERM stops it.

Usage: cli_terminal_test.py [--wine] -- COMMAND...
COMMAND runs epsxmp; --wine: COMMAND runs epsxmp.exe under Wine, whose console draws the line
on the terminal itself, so the test reads what the terminal would show.
"""
import fcntl
import os
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

COMMAND = []
WINE = False
COLUMNS = 160
CTRL_C = "Ctrl-C"  # a stop typed on the terminal rather than a signal sent

# "epsxmp: 264.0 MiB of 1.0 GiB (25%), 524.1 MiB/s, file 1 of 2: NAME"
PROGRESS = re.compile(r"epsxmp: (?P<done>[\d.]+ (?:B|KiB|MiB|GiB)) of (?P<total>[\d.]+ (?:B|KiB|MiB|GiB)) "
                      r"\((?P<percent>\d+)%\), (?P<rate>[\d.]+ (?:B|KiB|MiB|GiB))/s, "
                      r"file (?P<file>\d+) of (?P<files>\d+): (?P<name>.*)")


def sparse_eps(path, size):
    """An EPS file of size bytes, nearly all of it a hole: quick to make, slow enough to scan."""
    with open(path, "wb") as f:
        f.write(b"%!PS-Adobe-3.0 EPSF-3.0\n")
        f.truncate(size)


def on_terminal(args, stop=None, after=0.3, at=None, timeout=60):
    """Runs the command with standard input and standard error on a new pseudo-terminal of
    COLUMNS columns and standard output on a pipe. With stop, sends that signal once a progress
    line has been on the terminal for `after` seconds, or `at` seconds after the start. Returns
    the exit status, standard output and everything written to the terminal."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, COLUMNS, 0, 0))
    def controlling_terminal():  # as a shell's job: Ctrl-C typed there reaches the program
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    process = subprocess.Popen(COMMAND + args, stdin=slave, stdout=subprocess.PIPE, stderr=slave,
                               preexec_fn=controlling_terminal)
    os.close(slave)
    os.set_blocking(process.stdout.fileno(), False)
    terminal, out, seen_at = b"", b"", None
    started = time.monotonic()
    deadline = started + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master, process.stdout], [], [], 0.05)
        if process.stdout in ready:
            out += process.stdout.read() or b""
        if master in ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal's last user has gone
                chunk = b""
            if not chunk and process.poll() is not None:
                break
            terminal += chunk
        if seen_at is None and PROGRESS.search(shown_lines(terminal)[-1] if terminal else ""):
            seen_at = time.monotonic()
        if stop and ((at is None and seen_at and time.monotonic() - seen_at >= after) or
                     (at is not None and time.monotonic() - started >= at)):
            if stop == CTRL_C:
                os.write(master, b"\x03")  # typed on the terminal: Wine's console reads it
            else:
                process.send_signal(stop)
            stop = None
        if not ready and process.poll() is not None:
            break
    else:
        process.kill()
        raise AssertionError("epsxmp did not end within %d s" % timeout)
    out += process.stdout.read() or b""
    os.close(master)
    return process.wait(), out, terminal


def shown_lines(terminal):
    """What a terminal shows for these bytes, line by line: a small model of one that keeps
    the text and the cursor (CR, LF, backspace, cursor right, erase to the end of the line) and
    passes over other escape sequences (colours, cursor visibility)."""
    text = terminal.decode("utf-8", "replace")
    lines, line, column, at = [], [], 0, 0
    while at < len(text):
        c = text[at]
        escape = re.match(r"\x1b\[([0-9;?]*)([A-Za-z@])", text[at:])
        if escape:
            argument, command = escape.groups()
            count = int(argument) if argument.isdigit() else 1
            if command == "K":
                del line[column:]
            elif command == "C":
                column += count
            elif command == "D":
                column = max(0, column - count)
            elif command == "G":
                column = count - 1
            at += escape.end()
            continue
        if c == "\r":
            column = 0
        elif c == "\n":
            lines.append("".join(line).rstrip())
            line, column = [], 0
        elif c == "\b":
            column = max(0, column - 1)
        else:
            line.extend(" " * (column + 1 - len(line)))
            line[column] = c
            column += 1
        at += 1
    lines.append("".join(line).rstrip())
    return lines


def drawn_lines(terminal):
    """Each state of the progress line before it was drawn over: the text of the line at each
    carriage return that starts a new drawing."""
    states = []
    for end in [m.start() for m in re.finditer(b"\r", terminal)] + [len(terminal)]:
        last = shown_lines(terminal[:end])[-1]
        if PROGRESS.search(last):
            states.append(last)
    return states


class Progress(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="epsxmp-terminal-")

    def tearDown(self):
        for name in os.listdir(self.dir):
            os.remove(os.path.join(self.dir, name))
        os.rmdir(self.dir)

    def path(self, name):
        path = os.path.join(self.dir, name)
        return "Z:" + path.replace("/", "\\") if WINE else path

    def test_shows_bytes_of_the_total_rate_and_file_and_is_erased_at_the_end(self):
        small, large = os.path.join(self.dir, "small.eps"), os.path.join(self.dir, "large.eps")
        sparse_eps(small, 1024)
        sparse_eps(large, 768 << 20)
        code, out, terminal = on_terminal(["--progress", "--json", self.path("small.eps"), self.path("large.eps")])
        self.assertEqual(code, 0)
        # A run of several files on a terminal ends with its summary, once the line is gone: the
        # summary, shorter than the line, shows alone on the row.
        self.assertEqual(shown_lines(terminal)[-2:], ["epsxmp: 2 files, 0 packets, 0 files with XMP, 0 errors", ""])
        self.assertEqual(out.count(b'"packets":0'), 2)
        states = drawn_lines(terminal)
        self.assertTrue(states, "no progress line was drawn: %r" % terminal[-500:])
        for state in states:
            figures = PROGRESS.search(state)
            self.assertEqual(figures["total"], "768.0 MiB")
            self.assertEqual(figures["files"], "2")
            self.assertLessEqual(int(figures["percent"]), 100)
            self.assertLess(len(state), COLUMNS)
        last = PROGRESS.search(states[-1])
        self.assertEqual((last["file"], last["name"]), ("2", self.path("large.eps")))
        self.assertGreater(float(last["rate"].split()[0]), 0)
        if not WINE:
            before = terminal[:terminal.rindex(b"epsxmp: 2 files")]
            self.assertNotIn(b"\n", before, "the line is drawn over itself")
            self.assertTrue(before.endswith(b"\r\x1b[K"), before[-100:])
        else:
            self.assertNotIn("[K", "".join(shown_lines(terminal)), "no escape shown as text")

    def test_is_erased_when_a_signal_stops_the_run(self):
        # Several large holes: the run lasts until the signal comes.
        names = ["%d.eps" % i for i in range(4)]
        for name in names:
            sparse_eps(os.path.join(self.dir, name), 3 << 30)
        # Wine's console reads Ctrl-C from the terminal; signals sent to Wine do not reach it.
        stops = [CTRL_C] if WINE else [signal.SIGINT, signal.SIGTERM, CTRL_C]
        for stop in stops:
            with self.subTest(str(stop)):
                code, out, terminal = on_terminal(["--progress"] + [self.path(n) for n in names], stop=stop)
                self.assertTrue(drawn_lines(terminal), terminal[-300:])
                self.assertEqual(shown_lines(terminal)[-1], "", "erased after %s" % stop)
                if WINE:
                    # STATUS_CONTROL_C_EXIT, of which a Unix exit status keeps the low byte.
                    self.assertEqual(code, 0xC000013A & 0xFF, "ended as by Ctrl-C")
                else:
                    self.assertEqual(code, -signal.SIGINT if stop == CTRL_C else -stop, "ended as by the signal")
                    self.assertTrue(terminal.endswith(b"\r\x1b[K"), terminal[-100:])

    def test_no_progress_line_when_asked(self):
        names = ["%d.eps" % i for i in range(4)]
        for name in names:
            sparse_eps(os.path.join(self.dir, name), 3 << 30)
        # Stopped after 1.5 s, past the second after which a long run shows its line.
        code, out, terminal = on_terminal(["--no-progress"] + [self.path(n) for n in names], stop=signal.SIGTERM,
                                          at=1.5)
        self.assertNotEqual(code, 0)
        self.assertEqual(shown_lines(terminal), [""])


if __name__ == "__main__":
    args = sys.argv[1:]
    WINE = "--wine" in args[:args.index("--")]
    COMMAND = args[args.index("--") + 1:]
    suite = unittest.TestLoader().loadTestsFromTestCase(Progress)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
