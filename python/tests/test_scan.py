"""epsxmp.scan against the epsxmp command: the same packets, properties and failures for the
samples, for files made here and for bad input; every kind of source the same."""

from __future__ import annotations

import io
import json
import os
import subprocess
import sys
import threading
import time
import warnings
from pathlib import Path

import pytest

import epsxmp
from conftest import (
    COMMAND,
    FAULT_SHIM,
    SAMPLES,
    command_records,
    dos_eps,
    packet,
    postscript,
    variety,
    write_files,
)

ERRORS_BY_REASON = [
    ("No such file or directory", epsxmp.OpenError),
    ("is a directory", epsxmp.OpenError),
    ("empty file", epsxmp.NotEpsError),
    ("not an EPS file", epsxmp.NotEpsError),
    ("truncated DOS EPS header", epsxmp.NotEpsError),
    ("past the end of the file", epsxmp.NotEpsError),
]


def shaped_files() -> list[tuple[str, bytes]]:
    """Files whose shape matters to the scan, each named by what it shows."""
    long_text = postscript([packet("x" * 5000)])
    section = postscript([packet("in the section")])
    return [
        ("lf.eps", postscript([packet("lf")])),
        ("crlf.eps", postscript([packet("crlf", b"\r\n")], b"\r\n")),
        ("cr.eps", postscript([packet("cr", b"\r")], b"\r")),
        ("three.eps", postscript([packet("one"), packet("two"), packet("three")])),
        ("none.eps", postscript([])),
        ("not-xmp.eps", postscript([packet("broken", valid=False)])),
        ("long-packet.eps", long_text),
        # Refused before the parser sees them: nested too deep, and larger than the size limit.
        ("deep.eps", postscript([packet("<a>" * 150 + "</a>" * 150)])),
        ("huge.eps", postscript([packet("x" * ((32 << 20) + 1024))])),
        ("after-eof.eps", postscript([packet("before")], eof=True) + postscript([packet("after the end")])),
        ("dos-first.eps", dos_eps(section, preview=bytes(3000), preview_first=True)),
        ("dos-after.eps", dos_eps(section, preview=b"II*\0" + bytes(700))),
        ("dos-cut.eps", dos_eps(section, cut=40)),
        ("empty.eps", b""),
        ("text.eps", b"hello\n"),
        ("dos-short.eps", b"\xc5\xd0\xd3\xc6" + bytes(10)),
        ("dos-offset-past-end.eps", b"\xc5\xd0\xd3\xc6" + (10**6).to_bytes(4, "little") + bytes(22)),
    ]


@pytest.fixture(scope="module")
def files(tmp_path_factory: pytest.TempPathFactory) -> list[Path]:
    folder = tmp_path_factory.mktemp("scan")
    paths = sorted(SAMPLES.glob("*.eps"))
    paths += write_files(folder / "shaped", shaped_files())
    paths += write_files(folder / "variety", variety(40))
    # (A FIFO is no failure: the command and the library read it as a stream, waiting for a writer.)
    return paths + [folder / "missing.eps", folder / "shaped"]


def python_view(path: Path, properties: bool, buffer_kib: int = 2) -> dict:
    """epsxmp.scan's answer in the shape of command_records."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            packets = epsxmp.scan(str(path), properties=properties, buffer_kib=buffer_kib)
        except epsxmp.Error as failure:
            assert failure.file == str(path)
            return {"error": failure.reason, "packets": failure.packets}
    entry: dict = {"packets": packets}
    for warning in caught:
        assert issubclass(warning.category, epsxmp.ScanWarning)
        prefix = f"{path}: "
        assert str(warning.message).startswith(prefix)
        entry["warning"] = str(warning.message)[len(prefix) :]
    return entry


def assert_same(command: dict, python: dict, properties: bool) -> None:
    assert set(command) == set(python)
    if "error" in command:
        # The command's own hint for a directory operand is not the library's to give.
        assert python["error"] == command["error"].removesuffix(" (-r scans directories)")
    assert python.get("warning") == command.get("warning")
    assert len(python["packets"]) == len(command["packets"])
    for ours, theirs in zip(python["packets"], command["packets"]):
        assert ours.index == theirs["index"]
        assert ours.sha256 == theirs["sha256"]
        # The fields both give: offset, length and the text in range mode, and in property mode
        # whatever the command's property records carry.
        for field in ("offset", "length"):
            if field in theirs:
                assert getattr(ours, field) == theirs[field]
        if "packet" in theirs:
            assert ours.data == theirs["packet"].encode("utf-8", "surrogateescape")
        if properties:
            assert ours.properties == tuple(
                epsxmp.Property(p["schema"], p["path"], p["value"]) for p in theirs["properties"]
            )
            assert ours.properties_error == theirs.get("error")
        else:
            assert ours.properties is None and ours.properties_error is None


@pytest.mark.parametrize(
    "properties, buffer_kib", [(False, 2), (False, 1), (False, 64), (True, 2)], ids=["ranges", "1KiB", "64KiB", "properties"]
)
def test_scan_gives_the_command_records(files: list[Path], command, properties: bool, buffer_kib: int) -> None:
    expected = command_records(files, properties=properties, buffer_kib=buffer_kib)
    for path in files:
        assert_same(expected[str(path)], python_view(path, properties, buffer_kib), properties), path
    # The cases are all there: packets, files without any, failures and warnings.
    assert any(e.get("packets") for e in expected.values())
    assert any(e.get("packets") == [] for e in expected.values())
    assert any("warning" in e for e in expected.values())
    reasons = [e["error"] for e in expected.values() if "error" in e]
    for part, _ in ERRORS_BY_REASON:
        assert any(part in reason for reason in reasons), part


@pytest.mark.parametrize("properties", [False, True], ids=["ranges", "properties"])
@pytest.mark.parametrize("fault", ["EIO_AT=150000", "CHANGE_AT=150000:1:200000", "CHANGE_AT=150000:1:-1"])
def test_read_faults_fail_the_file_as_the_command_does(tmp_path: Path, properties: bool, fault: str) -> None:
    path = tmp_path / "three.eps"
    data = postscript([packet("one"), packet("two"), packet("three")], filler_lines=3000)
    path.write_bytes(data)
    key, value = fault.split("=")
    env = {**os.environ, "LD_PRELOAD": str(FAULT_SHIM), "EPSXMP_FAULT_FILE": "/three.eps", "EPSXMP_FAULT_" + key: value}
    expected = command_records([path], properties=properties, env=env)[str(path)]
    assert "error" in expected
    mode = "1" if properties else "0"

    def probe(code: str) -> list[str]:
        """Runs code under the same faults in a process of its own, on the file as it was."""
        path.write_bytes(data)
        done = subprocess.run([sys.executable, "-c", code, str(path), mode], capture_output=True, env=env, check=True)
        return done.stdout.decode().splitlines()

    reason, packets = json.loads(
        probe(
            """
import json, sys, epsxmp
try:
    epsxmp.scan(sys.argv[1], properties=sys.argv[2] == "1")
except epsxmp.ReadError as failure:
    print(json.dumps([failure.reason, [[p.index, p.offset, p.length, p.sha256] for p in failure.packets]]))
"""
        )[0]
    )
    assert reason == expected["error"]
    assert [p[0] for p in packets] == [r["index"] for r in expected["packets"]]
    assert [p[3] for p in packets] == [r["sha256"] for r in expected["packets"]]
    # The frame keeps those packets too, and its JSON Lines are the command's records.
    lines = probe(
        """
import sys, epsxmp.dask
frame = epsxmp.dask.scan([sys.argv[1]], properties=sys.argv[2] == "1").compute(scheduler="sync")
print(epsxmp.dask.json_lines(frame), end="")
"""
    )
    path.write_bytes(data)
    args = [str(COMMAND), "--json"] + (["--properties"] if properties else []) + [str(path)]
    theirs = subprocess.run(args, capture_output=True, env=env, check=False).stdout.decode().splitlines()
    assert [json.loads(line) for line in lines] == [json.loads(line) for line in theirs]


def test_failures_are_typed_by_their_reason(files: list[Path]) -> None:
    for path in files:
        try:
            epsxmp.scan(path)
        except epsxmp.Error as failure:
            kinds = [kind for part, kind in ERRORS_BY_REASON if part in failure.reason]
            assert kinds and type(failure) is kinds[0], failure
            assert str(failure) == f"{path}: {failure.reason}"


@pytest.mark.parametrize("properties", [False, True], ids=["ranges", "properties"])
def test_bytes_and_file_objects_give_what_the_path_gives(files: list[Path], properties: bool) -> None:
    for path in files:
        if not path.is_file():
            continue
        data = path.read_bytes()
        try:
            expected = epsxmp.scan(path, properties=properties)
        except epsxmp.Error as failure:
            for source in (data, bytearray(data), io.BytesIO(data)):
                with pytest.raises(type(failure)) as caught:
                    epsxmp.scan(source, properties=properties)
                assert caught.value.reason == failure.reason
            continue
        with open(path, "rb") as opened:
            opened.seek(7)  # scanned from the start whatever the position, which stays
            assert epsxmp.scan(opened, properties=properties) == expected
            assert opened.tell() == 7
        assert epsxmp.scan(data, properties=properties) == expected
        assert epsxmp.scan(bytearray(data), properties=properties) == expected
        assert epsxmp.scan(memoryview(data), properties=properties) == expected
        assert epsxmp.scan(io.BytesIO(data), properties=properties) == expected


def test_sources_are_named_in_failures(tmp_path: Path) -> None:
    with pytest.raises(epsxmp.NotEpsError) as caught:
        epsxmp.scan(b"plain text")
    assert caught.value.file == "<memory>"
    text = tmp_path / "notes.txt"
    text.write_bytes(b"plain text")
    with open(text, "rb") as opened, pytest.raises(epsxmp.NotEpsError) as caught:
        epsxmp.scan(opened)
    assert caught.value.file == str(text)
    with pytest.raises(TypeError):
        epsxmp.scan(12)
    with open(text) as opened_as_text, pytest.raises(TypeError):
        epsxmp.scan(io.StringIO("%!PS"))
    for wrong in (0, 1048577, True):
        with pytest.raises(ValueError):
            epsxmp.scan(text, buffer_kib=wrong)


class BytesPath:
    def __init__(self, path: bytes) -> None:
        self.path = path

    def __fspath__(self) -> bytes:
        return self.path


def test_a_path_holding_a_nul_is_refused_as_open_refuses_it(tmp_path: Path) -> None:
    real = tmp_path / "a.eps"
    real.write_bytes(postscript([packet("a")]))
    cut = str(real) + "\0x"
    for path in (cut, Path(cut), BytesPath(os.fsencode(cut))):
        with pytest.raises(ValueError):
            open(path, "rb")
        with pytest.raises(ValueError, match="null byte"):
            epsxmp.scan(path)
        with epsxmp.Scanner() as scanner, pytest.raises(ValueError, match="null byte"):
            scanner.examine(path)


def test_a_module_that_cannot_be_loaded_is_named(tmp_path: Path) -> None:
    missing = tmp_path / "libnothing.so"
    with pytest.raises(epsxmp.ModuleError) as caught:
        epsxmp.Scanner(missing)
    assert caught.value.file == str(missing)
    assert str(missing) in caught.value.reason


def test_threads_share_a_scanner_with_any_buffer_sizes(files: list[Path]) -> None:
    with epsxmp.Scanner() as scanner:
        scannable = [p for p in files if p.is_file() and p.suffix == ".eps"]
        expected = {}
        for path in scannable:
            try:
                expected[path] = scanner.scan(path)
            except epsxmp.Error as failure:
                expected[path] = failure.reason
        mismatches: list[Path] = []

        def work(kib: int) -> None:
            for _ in range(3):
                for path in scannable:
                    try:
                        got: object = scanner.scan(path, buffer_kib=kib)
                    except epsxmp.Error as failure:
                        got = failure.reason
                    if got != expected[path]:
                        mismatches.append(path)

        threads = [threading.Thread(target=work, args=(kib,)) for kib in (1, 2, 2, 16, 64, 2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert mismatches == []


def test_the_gil_is_released_while_a_file_is_scanned(tmp_path: Path) -> None:
    # 256 MiB of NUL bytes (sparse) take tens of milliseconds to scan; this thread must run all
    # that time, never stalled for half of it as it would be if the scan held the GIL.
    path = tmp_path / "sparse.eps"
    with open(path, "wb") as made:
        made.write(b"%!PS-Adobe-3.0 EPSF-3.0\n")
        made.truncate(256 << 20)
    epsxmp.scan(path)  # the file's pages into the page cache
    span: list[float] = []

    def work() -> None:
        start = time.perf_counter()
        epsxmp.scan(path)
        span.extend([start, time.perf_counter()])

    ticks = []
    thread = threading.Thread(target=work)
    thread.start()
    while thread.is_alive():
        ticks.append(time.perf_counter())
    thread.join()
    start, end = span
    inside = [start] + [t for t in ticks if start < t < end] + [end]
    assert max(b - a for a, b in zip(inside, inside[1:])) < (end - start) / 2
