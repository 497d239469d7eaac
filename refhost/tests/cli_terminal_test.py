#!/usr/bin/env python3
"""The epsxmp command on a terminal: its progress line on a real pseudo-terminal, what it shows,
and that it is erased at the end of the run and when SIGINT or SIGTERM stops it.

Usage: cli_terminal_test.py [--wine] -- COMMAND...
COMMAND runs epsxmp; --wine: COMMAND runs epsxmp.exe under Wine, whose console draws the line
on the terminal itself, so the test reads what the terminal would show.
"""
import fcntl
import json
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
from typing import IO

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from eps_files import PROLOG, packet  # noqa: E402

COMMAND: list[str] = []
WINE = False
COLUMNS = 160
CTRL_C = "Ctrl-C"  # a stop typed on the terminal rather than a signal sent
PACKET = packet()

# "epsxmp: 264.0 MiB of 1.0 GiB (25%), 524.1 MiB/s, file 1 of 2: NAME"; no percentage when
# no size is known (a pipe)
PROGRESS = re.compile(r"epsxmp: (?P<done>[\d.]+ (?:B|KiB|MiB|GiB)) of (?P<total>[\d.]+ (?:B|KiB|MiB|GiB))"
                      r"(?: \((?P<percent>\d+)%\))?, (?P<rate>[\d.]+ (?:B|KiB|MiB|GiB))/s, "
                      r"file (?P<file>\d+) of (?P<files>\d+): (?P<name>.*)")


def sparse_eps(path, size):
    """An EPS file of size bytes, nearly all of it a hole: quick to make."""
    with open(path, "wb") as f:
        f.write(PROLOG + b"\n")
        f.truncate(size)


class Feed:
    """A FIFO the command reads as an EPS file, held open by the test: the scan of it lasts until
    the test closes it, however fast the machine."""

    def __init__(self, path):
        os.mkfifo(path)
        # Read and write: open at once, and the bytes stay in the pipe until the command opens it.
        self.fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
        self.write(PROLOG + b"\n")

    def write(self, data):
        os.set_blocking(self.fd, True)
        os.write(self.fd, data)
        os.set_blocking(self.fd, False)

    def fill_and_await_reader(self, timeout=60):
        """Fills the pipe, then waits until the command has read from it: the scan has begun."""
        try:
            while True:
                os.write(self.fd, b"% a line of the page description\n" * 64)
        except BlockingIOError:
            pass
        _, writable, _ = select.select([], [self.fd], [], timeout)
        if not writable:
            raise AssertionError("epsxmp did not read the FIFO within %d s" % timeout)

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


class OnTerminal:
    """The command with standard input and standard error on a new pseudo-terminal of COLUMNS
    columns, its controlling terminal as a shell's job has, and standard output on a pipe."""

    def __init__(self, args):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, COLUMNS, 0, 0))
        if not WINE:  # (Wine's console sets the terminal's modes itself)
            # The terminal's own echo of a typed Ctrl-C may come after the command's erase.
            modes = termios.tcgetattr(slave)
            modes[3] &= ~termios.ECHO
            termios.tcsetattr(slave, termios.TCSANOW, modes)

        def controlling_terminal():  # Ctrl-C typed there reaches the program
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen(COMMAND + args, stdin=slave, stdout=subprocess.PIPE, stderr=slave,
                                        preexec_fn=controlling_terminal)
        assert self.process.stdout is not None
        self.stdout: IO[bytes] = self.process.stdout
        os.close(slave)
        os.set_blocking(self.stdout.fileno(), False)
        self.terminal, self.out, self.ended = b"", b"", False

    def read_until(self, done, timeout=60):
        """Takes in what the command writes until done() holds; fails when the command ends
        first, or after timeout seconds (a hung run)."""
        deadline = time.monotonic() + timeout
        while not done():
            if self.ended:
                raise AssertionError("epsxmp ended before it was expected to: %r" % self.terminal[-300:])
            if time.monotonic() > deadline:
                self.process.kill()
                raise AssertionError("epsxmp took more than %d s: %r" % (timeout, self.terminal[-300:]))
            self.take(0.05)

    def take(self, wait):
        sources: list[int | IO[bytes]] = [self.master] + ([self.stdout] if not self.stdout.closed else [])
        ready, _, _ = select.select(sources, [], [], wait)
        if self.stdout in ready:
            data = self.stdout.read()
            if data == b"":
                self.stdout.close()
            self.out += data or b""
        if self.master in ready:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # EIO: the terminal's last user has gone
                chunk = b""
            self.terminal += chunk
            # Only then is all of it in: the command's last bytes may reach the terminal's
            # reader after its exit status is there to see.
            self.ended = not chunk

    def finish(self, timeout=60):
        """Takes in everything until the command has ended; its exit status."""
        self.read_until(lambda: self.ended, timeout)
        os.close(self.master)
        code = self.process.wait(timeout)
        if not self.stdout.closed:
            os.set_blocking(self.stdout.fileno(), True)
            self.out += self.stdout.read()
            self.stdout.close()
        return code

    def drawings(self):
        return len(drawn_lines(self.terminal))

    def shows_progress(self):
        return bool(self.terminal) and PROGRESS.search(shown_lines(self.terminal)[-1]) is not None

    def stop(self, how):
        if how == CTRL_C:
            os.write(self.master, b"\x03")  # typed on the terminal: Wine's console reads it
        else:
            self.process.send_signal(how)


ESCAPE = re.compile(r"\x1b\[([0-9;?]*)([A-Za-z@])")


def terminal_model(terminal):
    """What a terminal shows for these bytes, line by line, and the text of the last line at
    each carriage return: a small model of one that keeps the text and the cursor (CR, LF,
    backspace, cursor right, erase to the end of the line) and passes over other escape
    sequences (colours, cursor visibility)."""
    text = terminal.decode("utf-8", "replace")
    lines: list[str] = []
    at_returns: list[str] = []
    line: list[str] = []  # the last line's characters
    column, at = 0, 0
    while at < len(text):
        c = text[at]
        escape = ESCAPE.match(text, at)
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
            at = escape.end()
            continue
        if c == "\r":
            at_returns.append("".join(line).rstrip())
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
    return lines, at_returns


def shown_lines(terminal):
    return terminal_model(terminal)[0]


def drawn_lines(terminal):
    """Each state of the progress line before it was drawn over: the text of the line at each
    carriage return that starts a new drawing, and at the end."""
    lines, at_returns = terminal_model(terminal)
    return [state for state in at_returns + lines[-1:] if PROGRESS.search(state)]


class Progress(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="epsxmp-terminal-")
        self.feeds = []

    def tearDown(self):
        for feed in self.feeds:
            feed.close()
        for name in os.listdir(self.dir):
            os.remove(os.path.join(self.dir, name))
        os.rmdir(self.dir)

    def path(self, name):
        path = os.path.join(self.dir, name)
        return "Z:" + path.replace("/", "\\") if WINE else path

    def feed(self, name):
        self.feeds.append(Feed(os.path.join(self.dir, name)))
        return self.feeds[-1]

    def test_shows_bytes_of_the_total_rate_and_file_and_is_erased_at_the_end(self):
        sparse_eps(os.path.join(self.dir, "small.eps"), 1024)
        sparse_eps(os.path.join(self.dir, "large.eps"), 3 << 20)
        fed = self.feed("fed.eps")  # last, so that the line is drawn while the others count as done
        run = OnTerminal(["--progress", "--json"] + [self.path(n) for n in ("small.eps", "large.eps", "fed.eps")])
        run.read_until(lambda: run.shows_progress() and "file 3 of 3" in shown_lines(run.terminal)[-1])
        fed.write(b"\n" + PACKET + b"\n")
        drawn = run.drawings()
        run.read_until(lambda: run.drawings() > drawn)  # drawn again over itself
        fed.close()
        code = run.finish()
        terminal = run.terminal
        self.assertEqual(code, 0)
        # A run of several files on a terminal ends with its summary, once the line is gone: the
        # summary, shorter than the line, shows alone on the row.
        self.assertEqual(shown_lines(terminal)[-2:], ["epsxmp: 3 files, 1 packet, 1 file with XMP, 0 errors", ""])
        records = [json.loads(line) for line in run.out.splitlines()]
        self.assertEqual([(r["file"], r.get("packets"), r.get("packet")) for r in records],
                         [(self.path("small.eps"), 0, None), (self.path("large.eps"), 0, None),
                          (self.path("fed.eps"), None, PACKET.decode())], "what was fed is scanned")
        states = drawn_lines(terminal)
        for state in states:
            figures = PROGRESS.search(state)
            assert figures is not None, state
            self.assertEqual(figures["total"], "3.0 MiB", "the files of known size")
            self.assertEqual(figures["files"], "3")
            self.assertLessEqual(int(figures["percent"] or 999), 100)
            self.assertLess(len(state), COLUMNS)
        last = PROGRESS.search(states[-1])
        assert last is not None, states[-1]
        self.assertEqual((last["file"], last["name"]), ("3", self.path("fed.eps")))
        self.assertEqual((last["done"], last["percent"]), ("3.0 MiB", "100"), "the files before, whole")
        self.assertGreater(float(last["rate"].split()[0]), 0)
        if not WINE:
            before = terminal[:terminal.rindex(b"epsxmp: 3 files")]
            self.assertNotIn(b"\n", before, "the line is drawn over itself")
            self.assertTrue(before.endswith(b"\r\x1b[K"), before[-100:])
        else:
            self.assertNotIn("[K", "".join(shown_lines(terminal)), "no escape shown as text")

    def test_is_erased_when_a_signal_stops_the_run(self):
        # Wine's console reads Ctrl-C from the terminal; signals sent to Wine do not reach it.
        stops: list[signal.Signals | str] = [CTRL_C] if WINE else [signal.SIGINT, signal.SIGTERM, CTRL_C]
        for stop in stops:
            with self.subTest(getattr(stop, "name", stop)):
                name = "fed-%s.eps" % getattr(stop, "name", stop)
                self.feed(name)  # open until the signal comes
                # Without --progress: the line comes once the run has lasted a second.
                run = OnTerminal([self.path(name)])
                run.read_until(lambda: run.drawings() >= 2)  # stopped while it is being redrawn
                run.stop(stop)
                code = run.finish()
                self.assertEqual(shown_lines(run.terminal)[-1], "", "erased after %s" % stop)
                if WINE:
                    # STATUS_CONTROL_C_EXIT, of which a Unix exit status keeps the low byte.
                    self.assertEqual(code, 0xC000013A & 0xFF, "ended as by Ctrl-C")
                else:
                    self.assertEqual(code, -stop if isinstance(stop, signal.Signals) else -signal.SIGINT,
                                     "ended as by the signal")
                    self.assertTrue(run.terminal.endswith(b"\r\x1b[K"), run.terminal[-100:])

    def test_no_progress_line_when_asked(self):
        quiet_feed = self.feed("quiet.eps")
        quiet = OnTerminal(["--no-progress", self.path("quiet.eps")])
        quiet_feed.fill_and_await_reader()
        # A run started after it, without the option, shows its line a second into the run: by
        # then the first would have shown its own.
        shown_feed = self.feed("shown.eps")
        shown = OnTerminal([self.path("shown.eps")])
        shown.read_until(shown.shows_progress)
        quiet_feed.close()
        shown_feed.close()
        self.assertEqual((quiet.finish(), shown.finish()), (0, 0))
        self.assertNotIn(b"epsxmp", quiet.terminal, "nothing drawn, not even erased later")
        self.assertEqual(shown_lines(quiet.terminal), [""])
        self.assertTrue(drawn_lines(shown.terminal))


if __name__ == "__main__":
    args = sys.argv[1:]
    WINE = "--wine" in args[:args.index("--")]
    COMMAND = args[args.index("--") + 1:]
    suite = unittest.TestLoader().loadTestsFromTestCase(Progress)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
