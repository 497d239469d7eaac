"""epsxmp.scan_many against the epsxmp command and against epsxmp.Scanner.examine file by file:
the same rows on one thread and on several, the packets' bytes bounded over the batch as a
partition bounds them, and only the bytes left out without them."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Optional

import pandas as pd
import pytest

import epsxmp
from conftest import SAMPLES, command_records, edge_files, packet, postscript, variety, write_files
from eps_files import BEGIN, END, PROLOG


@pytest.fixture(scope="module")
def paths(tmp_path_factory: pytest.TempPathFactory) -> list[str]:
    folder = tmp_path_factory.mktemp("batch")
    made = sorted(SAMPLES.glob("*.eps"))
    made += write_files(folder / "variety", variety(80, seed=21))
    made += write_files(folder / "edges", edge_files())
    body = b"<x:xmpmeta xmlns:x='adobe:ns:meta/'/>"
    made += write_files(
        folder / "shapes",
        [
            ("two.eps", postscript([packet("one", b"\r\n"), packet("two", b"\r\n")], b"\r\n")),
            ("large.eps", postscript([packet("x" * 30000)])),
            # One begin line, three end lines: three packets over the same bytes.
            ("overlapping.eps", PROLOG + b"\n" + BEGIN + b"\n" + body + (b"\n" + END) * 3 + b"\n"),
            ("empty.eps", b""),
            ("text.eps", b"hello\n"),
        ],
    )
    gone = folder / "missing.eps"
    return [str(p) for p in made] + [str(gone), str(folder / "shapes"), str(folder / "shapes" / "text.eps" / "x")]


def one_by_one(paths: list[str], properties: bool = False, max_bytes: Optional[int] = epsxmp.DEFAULT_MAX_BYTES) -> pd.DataFrame:
    """The frame as the files scanned one at a time with Scanner.examine give it, each holding
    what the files before left of max_bytes."""
    columns = {**epsxmp.FRAME_COLUMNS, **(epsxmp.PROPERTY_FRAME_COLUMNS if properties else {})}
    scanner = epsxmp._scanner()
    rows = []
    held = 0
    for path in paths:
        file_row: dict = {name: None for name in columns}
        file_row["file"] = path
        left = None if max_bytes is None else max(0, max_bytes - held)
        try:
            report = scanner.examine(path, properties=properties, buffer_kib=2, max_bytes=left)
        except epsxmp.Error as failure:
            file_row.update(type=failure.type or None, error=failure.reason, error_kind=failure.kind, warning=failure.warning)
            packets = failure.packets
        else:
            file_row.update(type=report.type, warning=report.warning, scanned_bytes=report.scanned_bytes)
            packets = report.packets
        if not packets:
            rows.append(file_row)
        for found in packets:
            row = {
                **file_row,
                "packet_index": found.index,
                "offset": found.offset,
                "length": found.length,
                "sha256": found.sha256,
                "packet": found.data,
                "withheld": found.data is None,
                "begin_line": found.begin_line,
            }
            held += found.length if found.data is not None else 0
            if properties:
                row["properties"] = [p._asdict() for p in found.properties or ()]
                row["properties_error"] = found.properties_error
            rows.append(row)
    return pd.DataFrame(rows, columns=list(columns)).astype(columns)


@pytest.mark.parametrize("properties", [False, True], ids=["ranges", "properties"])
def test_the_frame_gives_the_command_records(paths: list[str], command, properties: bool) -> None:
    frame = epsxmp.scan_many(paths, threads=4, properties=properties, buffer_kib=2)
    expected = command_records([Path(p) for p in paths], properties=properties)
    columns = {**epsxmp.FRAME_COLUMNS, **(epsxmp.PROPERTY_FRAME_COLUMNS if properties else {})}
    assert list(frame.columns) == list(columns)
    assert {name: str(dtype) for name, dtype in frame.dtypes.items()} == columns
    assert isinstance(frame.index, pd.RangeIndex)
    assert list(dict.fromkeys(frame["file"])) == paths
    for path, rows in frame.groupby("file", sort=False):
        entry = expected[path]
        failed = "error" in entry
        reason = entry["error"].removesuffix(" (-r scans directories)") if failed else None
        assert list(rows["error"]) == [reason] * len(rows), path
        assert rows["error_kind"].isna().all() != failed, path
        assert list(rows["warning"]) == [entry.get("warning")] * len(rows), path
        found = rows[rows["packet_index"].notna()]
        if not entry["packets"]:
            assert len(rows) == 1 and found.empty, path
        assert len(found) == len(entry["packets"]), path
        for ours, theirs in zip(found.itertuples(index=False), entry["packets"]):
            assert (ours.packet_index, ours.sha256, ours.begin_line) == (
                theirs["index"],
                theirs["sha256"],
                theirs.get("beginLine", True),
            ), path
            for field in ("offset", "length"):
                if field in theirs:
                    assert getattr(ours, field) == theirs[field], path
            if "packet" in theirs:
                assert ours.packet == theirs["packet"].encode("utf-8", "surrogateescape"), path
            if properties:
                assert ours.properties == theirs["properties"], path
                assert ours.properties_error == theirs.get("error"), path
    # The cases are all there.
    assert frame["error_kind"].nunique() >= 2 and frame["warning"].notna().any()
    assert (frame["begin_line"] == False).any()  # noqa: E712 (a nullable column)


@pytest.mark.parametrize("properties", [False, True], ids=["ranges", "properties"])
@pytest.mark.parametrize("max_bytes", [epsxmp.DEFAULT_MAX_BYTES, 60000, 0, None], ids=["default", "60000", "0", "none"])
def test_every_thread_count_gives_the_frame_of_the_files_one_by_one(paths: list[str], properties: bool, max_bytes) -> None:
    alone = one_by_one(paths, properties, max_bytes)
    if max_bytes == 60000:
        assert alone["withheld"].any() and not alone["withheld"].all()
    for threads in (1, 4, 0):
        frame = epsxmp.scan_many(paths, threads=threads, properties=properties, max_bytes=max_bytes, buffer_kib=2)
        pd.testing.assert_frame_equal(frame, alone, obj=f"threads={threads}")


def test_without_bytes_only_the_bytes_are_left_out(paths: list[str]) -> None:
    full = epsxmp.scan_many(paths, threads=1, max_bytes=None)
    for threads in (1, 4):
        bare = epsxmp.scan_many(paths, threads=threads, with_bytes=False, max_bytes=0)
        packets = full["packet_index"].notna()
        assert bare["packet"].isna().all()
        assert (bare.loc[packets, "withheld"] == False).all()  # noqa: E712 (a nullable column)
        expected = full.assign(packet=None, withheld=full["withheld"].where(~packets, False))
        pd.testing.assert_frame_equal(bare, expected)


def test_a_scan_cut_at_4_gib_gives_the_bytes_scanned(tmp_path: Path) -> None:
    # On tmpfs where there is one: its holes read at memory speed.
    folder = Path(tempfile.mkdtemp(dir="/dev/shm")) if os.access("/dev/shm", os.W_OK) else tmp_path
    try:
        scan_cut(folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def scan_cut(folder: Path) -> None:
    path = folder / "past-4-gib.eps"
    with open(path, "wb") as made:
        made.write(postscript([packet("early")], eof=False))
        made.truncate((4 << 30) + 100)  # sparse
    small = folder / "small.eps"
    small.write_bytes(postscript([packet("small")]))
    names = [str(path), str(small)]
    frame = epsxmp.scan_many(names, threads=2, buffer_kib=2)
    pd.testing.assert_frame_equal(frame, one_by_one(names))
    assert list(frame["scanned_bytes"].isna()) == [False, True]


def test_paths_of_every_kind_and_bad_arguments(paths: list[str], tmp_path: Path) -> None:
    as_given: list = [paths[0], Path(paths[1]), os.fsencode(paths[2])]
    frame = epsxmp.scan_many(as_given)
    assert list(dict.fromkeys(frame["file"])) == paths[:3]
    empty = epsxmp.scan_many([])
    assert empty.empty and list(empty.columns) == list(epsxmp.FRAME_COLUMNS)
    with pytest.raises(ValueError, match="null byte"):
        epsxmp.scan_many([paths[0], "a\0b"])
    with pytest.raises(TypeError, match="a path"):
        epsxmp.scan_many([3])  # type: ignore[list-item]
    for threads in (-1, True, 1.5):
        with pytest.raises(ValueError, match="threads"):
            epsxmp.scan_many(paths[:1], threads=threads)  # type: ignore[arg-type]
    scanner = epsxmp.Scanner()
    assert scanner.scan_many(paths[:5], threads=2).equals(epsxmp.scan_many(paths[:5]))
    scanner.close()
    with pytest.raises(ValueError, match="closed"):
        scanner.scan_many(paths[:1])


def test_the_gil_is_released_for_the_whole_batch(tmp_path: Path) -> None:
    # The batch reads a FIFO that this interpreter's main thread writes while the batch runs:
    # a batch that held the GIL would never see the writer (the subprocess then times out).
    fifo = tmp_path / "fifo.eps"
    os.mkfifo(fifo)
    script = """
import sys, threading, epsxmp
fifo, sample = sys.argv[1:]
frames = []
batch = threading.Thread(target=lambda: frames.append(epsxmp.scan_many([sample, fifo], threads=2)))
batch.start()
with open(fifo, "wb") as out:
    out.write(open(sample, "rb").read())
batch.join()
frame = frames[0]
print(list(frame["sha256"]) == list(epsxmp.scan_many([sample, sample])["sha256"]))
"""
    sample = str(SAMPLES / "two-packets.eps")
    done = subprocess.run(
        [sys.executable, "-c", script, str(fifo), sample], capture_output=True, text=True, timeout=120, check=False
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, "True\n", "")
