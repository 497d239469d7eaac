"""The README's Python examples, run as the README prints them, and what they print compared
with what the README shows: the example script on the build tree's package, and the cluster
session (the package installed into a venv, a scheduler and two workers on 127.0.0.1, the
archive script, the shutdown) fed line by line to a shell.

Each example follows a marker line `<!-- example: NAME ... -->`. A session is an indented block:
`$ COMMAND` lines, each followed by what it prints. The cluster session runs with its /tmp/ in a
folder of the test's own and its scheduler on a port that is free."""

from __future__ import annotations

import os
import queue
import signal
import socket
import subprocess
import threading
from pathlib import Path

import pytest

from conftest import BUILD, ROOT

README = ROOT / "README.md"


def after_marker(name: str) -> list[str]:
    text = README.read_text(encoding="utf-8")
    marker = f"<!-- example: {name} "
    assert text.count(marker) == 1, f"the README has no single example marked {name}"
    return text.split(marker, 1)[1].splitlines()[1:]


def fenced(lines: list[str], language: str) -> tuple[str, list[str]]:
    """The first fenced block of the language, and the lines after it."""
    start = lines.index(f"```{language}")
    end = lines.index("```", start + 1)
    return "\n".join(lines[start + 1 : end]) + "\n", lines[end + 1 :]


def session(lines: list[str]) -> list[tuple[str, list[str]]]:
    """The first indented block's commands, each with the lines it prints."""
    while not lines[0].startswith("    $ "):
        assert not lines[0].strip(), f"text before the session: {lines[0]!r}"
        lines = lines[1:]
    steps: list[tuple[str, list[str]]] = []
    for line in lines:
        if line and not line.startswith("    "):
            break
        if line.startswith("    $ "):
            steps.append((line[len("    $ ") :], []))
        else:
            steps[-1][1].append(line[4:])
    for _, shown in steps:
        while shown and not shown[-1]:
            shown.pop()  # the blank line that ends the block
    return steps


@pytest.mark.parametrize("name, script_name", [("python", "example.py"), ("scan-many", "scan_many.py")])
def test_the_python_example_prints_what_the_readme_shows(tmp_path: Path, name: str, script_name: str) -> None:
    code, rest = fenced(after_marker(name), "python")
    [(command, shown)] = session(rest)
    script = tmp_path / script_name
    script.write_text(code, encoding="utf-8")
    # Run from the tree's root as the README says, on this test run's build tree.
    command = command.replace(script_name, str(script)).replace("build/linux", str(BUILD.resolve()))
    env = {k: v for k, v in os.environ.items() if not k.startswith("EPSXMP_") and k != "PYTHONPATH"}
    done = subprocess.run(["bash", "-c", command], capture_output=True, cwd=ROOT, env=env, check=False)
    assert (done.returncode, done.stderr.decode()) == (0, "")
    assert done.stdout.decode().splitlines() == shown


class Shell:
    """bash fed one command at a time through a pipe; each command's output read up to a mark."""

    MARK = "--- the command is done ---"

    def __init__(self, cwd: Path, env: dict) -> None:
        self.process = subprocess.Popen(
            ["bash"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            cwd=cwd, env=env, text=True, start_new_session=True,
        )
        self.lines: queue.Queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        assert self.process.stdout is not None
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def run(self, command: str) -> list[str]:
        assert self.process.stdin is not None
        self.process.stdin.write(f"{command}\necho '{self.MARK}'\n")
        self.process.stdin.flush()
        printed: list[str] = []
        while True:
            # A bound on a stuck session, not a wait: each command ends on its own.
            line = self.lines.get(timeout=300)
            if line is None:
                raise AssertionError(f"the shell ended during {command!r}, printing {printed}")
            if line == self.MARK:
                return printed
            printed.append(line)

    def end(self) -> None:
        if self.process.poll() is None:
            assert self.process.stdin is not None
            self.process.stdin.close()
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        # Whatever the session left running (a failed step) goes with it.
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def listening(pid: int) -> list[tuple[str, int]]:
    """Every address the shell's descendants listen on (TCP) or are bound to (UDP)."""
    import psutil  # a dependency of distributed's

    found = []
    for process in psutil.Process(pid).children(recursive=True):
        for sock in process.connections(kind="inet"):
            if sock.status == psutil.CONN_LISTEN or (sock.type == socket.SOCK_DGRAM and not sock.raddr):
                found.append((sock.laddr.ip, sock.laddr.port))
    return found


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_the_cluster_session_runs_as_the_readme_shows(tmp_path: Path) -> None:
    pytest.importorskip("distributed")
    steps = session(after_marker("cluster"))
    port = str(free_port())

    def here(text: str) -> str:
        return text.replace("/tmp/", f"{tmp_path}/").replace("8786", port)

    # A user's environment: PATH as it is (its python3 need not be Debian's), a home and a
    # temporary folder of the test's own; the build tree the install takes is this run's.
    env = {"PATH": os.environ["PATH"], "HOME": str(tmp_path), "TMPDIR": str(tmp_path), "EPSXMP_BUILD": str(BUILD.resolve())}
    shell = Shell(ROOT, env)
    try:
        for command, shown in steps:
            if command.startswith("kill "):
                # The cluster is up: its every socket is on the loopback interface.
                addresses = listening(shell.process.pid)
                assert ("127.0.0.1", int(port)) in addresses
                assert [a for a in addresses if a[0] != "127.0.0.1"] == []
            assert shell.run(here(command)) == [here(line) for line in shown], command
    finally:
        shell.end()
    assert shell.process.returncode == 0
    # The shutdown is clean: no traceback in the logs, a worker's CommClosedError above all.
    for log in ("scheduler.log", "workers.log"):
        text = (tmp_path / log).read_text(encoding="utf-8")
        assert "Traceback" not in text and "CommClosedError" not in text, text
        assert "End " in text, text  # the log is that of a whole run
