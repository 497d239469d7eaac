"""epsxmp.scan against the epsxmp command: the same packets, properties and failures for the
samples, for files made here and for bad input; every kind of source the same."""

from __future__ import annotations

import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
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
    edge_files,
    packet,
    postscript,
    variety,
    write_files,
)
from eps_files import BEGIN, END, PROLOG, dos_eps

ERRORS_BY_REASON = [
    ("No such file or directory", epsxmp.OpenError, "open"),
    ("is a directory", epsxmp.OpenError, "open"),
    ("empty file", epsxmp.NotEpsError, "not_eps"),
    ("not an EPS file", epsxmp.NotEpsError, "not_eps"),
    ("truncated DOS EPS header", epsxmp.NotEpsError, "not_eps"),
    ("past the end of the file", epsxmp.NotEpsError, "not_eps"),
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
    paths += write_files(folder / "edges", edge_files())
    # (A FIFO is no failure: the command and the library read it as a stream, waiting for a writer.)
    return paths + [folder / "missing.eps", folder / "shaped"]


def subjects_packet(items: int, namespaces: list[str]) -> bytes:
    """A packet of dc:subject items and namespace declarations: 6 elements and attributes and
    3 namespaces (x, rdf, dc) around them."""
    declarations = "".join(f" xmlns:n{i}='{uri}'" for i, uri in enumerate(namespaces))
    return (
        BEGIN + b"\n<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
        b"<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'" + declarations.encode() +
        b"><dc:subject><rdf:Bag>" + b"<rdf:li>s</rdf:li>" * items + b"</rdf:Bag></dc:subject></rdf:Description>"
        b"</rdf:RDF></x:xmpmeta>\n" + END
    )


@pytest.mark.parametrize(
    "items, namespaces, reason",
    [
        (99994, [], None),
        (99995, [], "more than 100000 properties (XML elements and attributes): not parsed"),
        (1, [f"u:{i % 996}" for i in range(997)], None),  # a URI declared twice is one namespace
        (1, [f"u:{i}" for i in range(998)], "more than 1000 distinct namespaces: not parsed"),
    ],
    ids=["properties-at-limit", "properties-over", "namespaces-at-limit", "namespaces-over"],
)
def test_a_packet_over_the_property_services_limits_is_refused_with_the_reason(
    items: int, namespaces: list[str], reason: str | None
) -> None:
    [found] = epsxmp.scan(postscript([subjects_packet(items, namespaces)]), properties=True)
    assert found.properties_error == reason
    assert found.properties is not None
    subjects = [p for p in found.properties if p.path.startswith("dc:subject[")]
    assert len(subjects) == (items if reason is None else 0)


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
        assert ours.begin_line == theirs.get("beginLine", True)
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
        assert_same(expected[str(path)], python_view(path, properties, buffer_kib), properties)
    # The cases are all there: packets, files without any, failures and warnings.
    assert any(e.get("packets") for e in expected.values())
    assert any(e.get("packets") == [] for e in expected.values())
    assert any("warning" in e for e in expected.values())
    assert any(p.get("beginLine") is False for e in expected.values() for p in e["packets"])
    reasons = [e["error"] for e in expected.values() if "error" in e]
    for part, _, _ in ERRORS_BY_REASON:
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

    kind, reason, packets = json.loads(
        probe(
            """
import json, sys, epsxmp
try:
    epsxmp.scan(sys.argv[1], properties=sys.argv[2] == "1")
except epsxmp.ReadError as failure:
    print(json.dumps([failure.kind, failure.reason, [[p.index, p.offset, p.length, p.sha256] for p in failure.packets]]))
"""
        )[0]
    )
    assert (kind, reason) == ("read", expected["error"])
    assert [p[0] for p in packets] == [r["index"] for r in expected["packets"]]
    assert [p[3] for p in packets] == [r["sha256"] for r in expected["packets"]]
    # The frame keeps those packets too, and its JSON Lines are the command's records.
    lines = probe(
        """
import sys, epsxmp.dask
frame = epsxmp.dask.scan([sys.argv[1]], properties=sys.argv[2] == "1").compute(scheduler="sync")
assert set(frame["error_kind"]) == {"read"}, frame["error_kind"]
print(epsxmp.dask.json_lines(frame), end="")
"""
    )
    path.write_bytes(data)
    # Read in the same sizes: which packets come before a failed read depends on the buffer.
    args = [str(COMMAND), "--json", "--buffer-kib", str(epsxmp.DEFAULT_BUFFER_KIB)]
    args += (["--properties"] if properties else []) + [str(path)]
    theirs = subprocess.run(args, capture_output=True, env=env, check=False).stdout.decode().splitlines()
    assert lines == theirs


def test_a_warning_before_a_failure_stays_with_the_failure(tmp_path: Path) -> None:
    path = tmp_path / "cut.eps"
    path.write_bytes(dos_eps(postscript([packet("one"), packet("two")], filler_lines=3000), cut=40))
    env = {**os.environ, "LD_PRELOAD": str(FAULT_SHIM), "EPSXMP_FAULT_FILE": "/cut.eps", "EPSXMP_FAULT_EIO_AT": "60000"}
    expected = command_records([path], env=env)[str(path)]
    assert "error" in expected and "warning" in expected
    probe = """
import json, sys, epsxmp, epsxmp.dask
try:
    epsxmp.Scanner().examine(sys.argv[1])
except epsxmp.ReadError as failure:
    print(json.dumps([failure.kind, failure.reason, failure.warning]))
[row] = epsxmp.dask.scan_files([sys.argv[1]]).to_dict("records")
print(json.dumps([row["error_kind"], row["error"], row["warning"]]))
"""
    done = subprocess.run([sys.executable, "-c", probe, str(path)], capture_output=True, env=env, check=True)
    lines = [json.loads(line) for line in done.stdout.decode().splitlines()]
    assert lines == [["read", expected["error"], expected["warning"]]] * 2


def test_a_packet_without_a_begin_line_is_noted_as_the_command_notes_it(tmp_path: Path) -> None:
    [path] = write_files(tmp_path, [f for f in edge_files() if f[0] == "no-begin-line.eps"])
    first, second = epsxmp.scan(path)
    assert (first.begin_line, first.offset, second.begin_line, second.warning) == (False, 0, True, None)
    shown = subprocess.run([str(COMMAND), str(path)], capture_output=True, check=True).stdout.decode()
    headlines = [line for line in shown.splitlines() if line.startswith(f"{path}: packet ")]
    assert first.warning is not None
    assert headlines[0].endswith("; " + first.warning) and not headlines[1].endswith(first.warning)


@pytest.fixture
def sparse_folder(tmp_path: Path):
    """A folder for sparse files: on tmpfs where there is one, whose holes read at memory speed
    from the first read on (a disk's file system reads a fresh file's holes many times slower)."""
    shm = Path("/dev/shm")
    if not (shm.is_dir() and os.access(shm, os.W_OK)):
        yield tmp_path
        return
    folder = Path(tempfile.mkdtemp(prefix="epsxmp-test-", dir=shm))
    try:
        yield folder
    finally:
        shutil.rmtree(folder)


def test_a_scan_cut_at_4_gib_gives_the_bytes_scanned_as_the_command_does(sparse_folder: Path) -> None:
    path = sparse_folder / "huge.eps"
    with open(path, "wb") as made:
        made.write(postscript([packet("at the start")], eof=False))
        made.truncate(5 << 30)  # zeros up to 5 GiB, sparse
    done = subprocess.run([str(COMMAND), "--json", str(path)], capture_output=True, check=False)
    assert done.returncode == 1
    warning = done.stderr.decode().removeprefix(f"epsxmp: {path}: ").rstrip("\n")
    records = [json.loads(line) for line in done.stdout.decode().splitlines()]
    scanned = records[-1]["scannedBytes"]
    assert scanned == 2**32 - 1 and records[-1]["truncated"]
    report = epsxmp.Scanner().examine(path)
    assert (report.scanned_bytes, report.warning, len(report.packets)) == (scanned, warning, 1)
    stream = epsxmp.iter_scan(path)
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        assert len(list(stream)) == 1
    assert (stream.scanned_bytes, stream.warning) == (scanned, warning)
    from epsxmp import dask as epsxmp_dask

    frame = epsxmp_dask.scan_files([str(path)])
    assert list(frame["scanned_bytes"]) == [scanned] and list(frame["warning"]) == [warning]
    assert epsxmp_dask.json_lines(frame) == done.stdout.decode()


def test_failures_are_typed_and_their_kind_named_by_their_reason(files: list[Path]) -> None:
    failed = set()
    for path in files:
        try:
            epsxmp.scan(path)
        except epsxmp.Error as failure:
            kinds = [(kind, word) for part, kind, word in ERRORS_BY_REASON if part in failure.reason]
            assert kinds and (type(failure), failure.kind) == kinds[0], failure
            assert str(failure) == f"{path}: {failure.reason}"
            failed.add(failure.kind)
    assert failed == {"open", "not_eps"}


@pytest.mark.parametrize("properties", [False, True], ids=["ranges", "properties"])
def test_bytes_and_file_objects_give_what_the_path_gives(files: list[Path], properties: bool) -> None:
    for path in files:
        if not path.is_file():
            continue
        data = path.read_bytes()
        try:
            expected = epsxmp.scan(path, properties=properties)
        except epsxmp.Error as failure:
            sources: tuple[epsxmp.Source, ...] = (data, bytearray(data), io.BytesIO(data))
            for source in sources:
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
    # Sources of the wrong type, on purpose.
    with pytest.raises(TypeError):
        epsxmp.scan(12)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        epsxmp.scan(io.StringIO("%!PS"))  # type: ignore[arg-type]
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
    paths: tuple[str | os.PathLike[str] | os.PathLike[bytes], ...] = (cut, Path(cut), BytesPath(os.fsencode(cut)))
    for path in paths:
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
        expected: dict[Path, list[epsxmp.Packet] | str] = {}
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


@pytest.mark.parametrize("properties", [False, True], ids=["ranges", "properties"])
def test_iter_scan_gives_what_scan_gives(files: list[Path], properties: bool) -> None:
    for path in files:
        try:
            expected = epsxmp.scan(path, properties=properties, max_bytes=None)
        except epsxmp.Error as failure:
            stream = epsxmp.iter_scan(path, properties=properties)
            got = []
            with pytest.raises(type(failure)) as caught:
                for one in stream:
                    got.append(one)
            assert caught.value.reason == failure.reason and got == failure.packets
            continue
        data = path.read_bytes()
        with open(path, "rb") as opened:
            sources: tuple[epsxmp.Source, ...] = (path, data, opened, io.BytesIO(data))
            for source in sources:
                stream = epsxmp.iter_scan(source, properties=properties)
                assert list(stream) == expected
                assert stream.type in (1504, 1580)
    # Stopped early: the rest is not read, and the stream is over.
    three = next(p for p in files if p.name == "three.eps")
    with epsxmp.iter_scan(three) as stream:
        assert next(stream).index == 1
    assert list(stream) == []


def test_a_bounded_collection_holds_the_bytes_that_fit(files: list[Path]) -> None:
    three = next(p for p in files if p.name == "three.eps")
    whole = epsxmp.scan(three, max_bytes=None)
    lengths = [p.length for p in whole]
    cases: list[tuple[int, list[int]]] = [(0, []), (lengths[0], [1]), (lengths[0] - 1, []), (sum(lengths) - 1, [1, 2]), (sum(lengths), [1, 2, 3])]
    for max_bytes, held in cases:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            got = epsxmp.scan(three, max_bytes=max_bytes)
        assert [p.index for p in got if p.data is not None] == held
        assert [(p.index, p.offset, p.length, p.sha256) for p in got] == [
            (p.index, p.offset, p.length, p.sha256) for p in whole
        ]
        assert all(p.data == w.data for p, w in zip(got, whole) if p.data is not None)
        withheld = [w for w in caught if issubclass(w.category, epsxmp.BytesWithheldWarning)]
        assert len(withheld) == (len(held) < 3)
        assert epsxmp.Scanner().examine(three, max_bytes=max_bytes).withheld == 3 - len(held)
    for wrong in (-1, 1.5, True):
        with pytest.raises(ValueError):
            epsxmp.scan(three, max_bytes=wrong)  # type: ignore[arg-type]


def overlapping(path: Path, end_lines: int, filler: int = 1000) -> tuple[int, int]:
    """One begin line, then end lines with a filler line before each: end_lines overlapping
    packets that all start at the begin line. Returns their count and total length."""
    step = b"\n%" + b"x" * (filler - 1) + b"\n" + END
    # Each packet runs from the begin line's < to its end line's >.
    total = sum(len(BEGIN) + k * len(step) for k in range(1, end_lines + 1))
    path.write_bytes(PROLOG + b"\n" + BEGIN + step * end_lines + b"\n")
    return end_lines, total


# Under a limit on its address space, a process scans the file of overlapping packets in the
# way named, and prints what it found.
UNDER_A_LIMIT = """
import resource, sys, warnings
import epsxmp, epsxmp.dask
path, sample, how, headroom = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
epsxmp.scan(sample)  # the module loaded, the libraries mapped
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + headroom, resource.RLIM_INFINITY))
warnings.simplefilter("ignore")
if how == "iter":
    found = [(p.length, p.data is not None and len(p.data) == p.length) for p in epsxmp.iter_scan(path)]
    print(len(found), sum(n for n, _ in found), all(ok for _, ok in found))
elif how == "bounded":
    packets = epsxmp.scan(path, max_bytes=16 << 20)
    print(len(packets), sum(p.length for p in packets), sum(p.data is not None for p in packets))
elif how == "dask":
    frame = epsxmp.dask.scan([path], max_bytes=16 << 20).compute(scheduler="sync")
    print(len(frame), int(frame["length"].sum()), int((~frame["withheld"]).sum()))
else:
    try:
        epsxmp.scan(path, max_bytes=None)
    except MemoryError:
        print("MemoryError")
"""


def test_overlapping_packets_are_streamed_and_collected_within_a_memory_limit(tmp_path: Path) -> None:
    path = tmp_path / "overlapping.eps"
    count, total = overlapping(path, 1200)
    headroom = 160 << 20
    assert total > 4 * headroom
    env = {**os.environ, "MALLOC_ARENA_MAX": "2"}

    def run(how: str) -> list[str]:
        args = [sys.executable, "-c", UNDER_A_LIMIT, str(path), str(SAMPLES / "two-packets.eps"), how, str(headroom)]
        done = subprocess.run(args, capture_output=True, env=env, check=False)
        assert done.returncode == 0, done.stderr.decode(errors="replace")[-2000:]
        return done.stdout.decode().split()

    # Holding every packet does not fit: the limit bites.
    assert run("all") == ["MemoryError"]
    assert run("iter") == [str(count), str(total), "True"]
    found, length, held = run("bounded")
    assert (int(found), int(length)) == (count, total) and 0 < int(held) < count
    assert run("dask") == [str(count), str(total), held]


# A scan of a pipe this process feeds, and a close on another thread while it runs; then a
# packet stream whose packet is held across a close on its own thread.
CLOSE_DURING_A_SCAN = """
import os, sys, threading, epsxmp
data = open(sys.argv[1], "rb").read()
scanner = epsxmp.Scanner()
read, write = os.pipe()
found = {}

def scan():
    with os.fdopen(read, "rb", buffering=0) as pipe:
        found["packets"] = scanner.scan(pipe)

scanning = threading.Thread(target=scan)
scanning.start()
# More than the pipe holds: when the write returns, the scan is reading the pipe.
os.write(write, data[:100000])
closer = {}

def close():
    closer["tid"] = threading.get_native_id()
    scanner.close()
    closer["done"] = True

closing = threading.Thread(target=close)
closing.start()
while "tid" not in closer:
    pass

def sleeping(tid):
    with open(f"/proc/self/task/{tid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] == "S"

while not closer.get("done") and not sleeping(closer["tid"]):
    pass
print("closed during the scan" if closer.get("done") else "close waits")
os.write(write, data[100000:])
os.close(write)
scanning.join()
closing.join()
print(len(found["packets"]))
for use in (lambda: scanner.scan(sys.argv[1]), lambda: scanner.iter(sys.argv[1])):
    try:
        use()
    except ValueError as refused:
        print(refused)

scanner = epsxmp.Scanner()
read, write = os.pipe()
with os.fdopen(read, "rb", buffering=0) as pipe:
    stream = scanner.iter(pipe)
    os.write(write, data[:100000])
    first = next(stream)
    scanner.close()
    print(first.offset, first.data[:16].decode())
    try:
        next(stream)
    except ValueError as refused:
        print(refused)
os.close(write)
"""


def test_a_close_waits_for_the_scans_under_way_and_stops_packet_streams() -> None:
    done = subprocess.run(
        [sys.executable, "-c", CLOSE_DURING_A_SCAN, str(SAMPLES / "two-packets.eps")],
        capture_output=True,
        check=False,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr.decode(errors="replace")[-2000:]
    assert done.stdout.decode().splitlines() == [
        "close waits",
        "2",
        "the scanner is closed",
        "the scanner is closed",
        "824 <?xpacket begin=",
        "the scanner is closed",
    ]
