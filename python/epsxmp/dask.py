"""Scanning many EPS files on a Dask cluster, or with Dask's local schedulers.

    >>> import epsxmp.dask
    >>> frame = epsxmp.dask.scan("/archive/**/*.eps")
    >>> frame.compute()        # or, with a distributed.Client, on its workers

One row per packet, one per file without a packet and one per file that could not be scanned,
so every file given is in the result. The paths are listed and measured where scan() is
called; the workers read them by the same paths (a shared file system). Files are grouped into
partitions by size, each partition one task that scans its files one after another.
"""

from __future__ import annotations

import ctypes
import errno
import glob
import os
import re
import secrets
from typing import Iterable, Optional, Union

import pandas as pd

import dask.dataframe as dd
from dask.base import tokenize

from . import DEFAULT_BUFFER_KIB, DEFAULT_MAX_BYTES, FRAME_COLUMNS, PROPERTY_FRAME_COLUMNS, _native, _scanner

__all__ = ["COLUMNS", "PROPERTY_COLUMNS", "group_by_size", "json_lines", "scan", "scan_files", "write_json_lines"]

# The frame's columns and dtypes: those of epsxmp.scan_many (FRAME_COLUMNS), and in property
# mode PROPERTY_FRAME_COLUMNS after them.
COLUMNS = FRAME_COLUMNS
PROPERTY_COLUMNS = PROPERTY_FRAME_COLUMNS

DEFAULT_PARTITION_BYTES = 64 * 1024 * 1024
DEFAULT_PARTITION_FILES = 1000


def _columns(properties: bool) -> dict[str, str]:
    return {**COLUMNS, **PROPERTY_COLUMNS} if properties else dict(COLUMNS)


def _path(value: Union[str, "os.PathLike[str]"]) -> str:
    path = os.fspath(value)
    if "\0" in path:
        raise ValueError(f"embedded null byte in {path!r}")
    return path


def _expand(paths_or_glob: Union[str, "os.PathLike[str]", Iterable[Union[str, "os.PathLike[str]"]]]) -> list[str]:
    if isinstance(paths_or_glob, (str, os.PathLike)):
        pattern = _path(paths_or_glob)
        # A path that exists as written is that file, whatever characters it holds ("x[1].eps").
        if os.path.lexists(pattern) or not glob.has_magic(pattern):
            return [pattern]
        found = sorted(glob.glob(pattern, recursive=True))
        if not found:
            raise FileNotFoundError(errno.ENOENT, "no file matches the pattern", pattern)
        return found
    return [_path(p) for p in paths_or_glob]


def group_by_size(
    paths: list[str], partition_bytes: int = DEFAULT_PARTITION_BYTES, partition_files: int = DEFAULT_PARTITION_FILES
) -> list[list[str]]:
    """The files in their order, cut into groups of at most partition_bytes (a larger file is a
    group of its own) and at most partition_files files. A file that cannot be measured counts
    as empty: its scan reports why."""
    groups: list[list[str]] = []
    current: list[str] = []
    current_bytes = 0
    for path in paths:
        try:
            size = os.stat(path).st_size
        except OSError:
            size = 0
        if current and (current_bytes + size > partition_bytes or len(current) >= partition_files):
            groups.append(current)
            current, current_bytes = [], 0
        current.append(path)
        current_bytes += size
    if current:
        groups.append(current)
    return groups


def scan_files(
    paths: list[str], properties: bool = False, buffer_kib: int = DEFAULT_BUFFER_KIB, max_bytes: Optional[int] = DEFAULT_MAX_BYTES
) -> pd.DataFrame:
    """The rows of scan() for these files, scanned here in one batch (epsxmp.scan_many),
    holding at most max_bytes of packet bytes in all (None: no limit)."""
    return _scanner().scan_many(paths, properties=properties, buffer_kib=buffer_kib, max_bytes=max_bytes)


def _frame(rows: list[dict], properties: bool) -> pd.DataFrame:
    columns = _columns(properties)
    frame = pd.DataFrame(rows, columns=list(columns))
    return frame.astype(columns)


def scan(
    paths_or_glob: Union[str, "os.PathLike[str]", Iterable[Union[str, "os.PathLike[str]"]]],
    properties: bool = False,
    *,
    buffer_kib: int = DEFAULT_BUFFER_KIB,
    partition_bytes: int = DEFAULT_PARTITION_BYTES,
    partition_files: int = DEFAULT_PARTITION_FILES,
    max_bytes: Optional[int] = DEFAULT_MAX_BYTES,
) -> dd.DataFrame:
    """A lazy frame of every packet of the files: a glob (``**`` spans folders), one path, or
    paths. Columns: ``COLUMNS`` (and in property mode ``properties`` and
    ``properties_error``). Computes with whatever scheduler is in force: a
    ``distributed.Client``, or Dask's threads, processes or synchronous scheduler.
    partition_bytes and partition_files bound each partition (see ``group_by_size``).
    max_bytes bounds the packet bytes a partition holds, so that no worker holds more however
    the packets overlap: the rows beyond have ``packet`` None and ``withheld`` True (None: no
    limit). A path that exists is that file, whatever characters its name holds; a glob that
    matches nothing raises FileNotFoundError."""
    paths = _expand(paths_or_glob)
    groups = group_by_size(paths, partition_bytes, partition_files)
    meta = _frame([], properties)
    if not groups:
        return dd.from_pandas(meta, npartitions=1)
    # The keys name the files as they are now, so a scan after a file changed is not answered
    # with results a cluster still holds from before.
    token = tokenize([(path, _stamp(path)) for path in paths], groups, properties, buffer_kib, max_bytes)
    return dd.from_map(
        scan_files,
        groups,
        properties=properties,
        buffer_kib=buffer_kib,
        max_bytes=max_bytes,
        meta=meta,
        label="epsxmp-scan",
        token=token,
        enforce_metadata=False,
    )


def _stamp(path: str) -> Optional[tuple[int, int, int]]:
    try:
        info = os.stat(path)
    except OSError:
        return None
    return info.st_size, info.st_mtime_ns, info.st_ino



_records_lib: Optional[ctypes.CDLL] = None


def _records_library() -> ctypes.CDLL:
    """The scanning library, loaded at the first records written in this process."""
    global _records_lib
    if _records_lib is None:
        _records_lib = _native.load()
    return _records_lib


def _record(pointer: Optional[int]) -> str:
    """A record the library wrote, released once read."""
    if not pointer:
        raise MemoryError("out of memory")
    try:
        return ctypes.string_at(pointer).decode("utf-8")
    finally:
        _records_library().EpsxmpRecordFree(pointer)


def _raw(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")


def _packet_record(row: dict, properties: bool) -> _native.PacketRecord:
    record = _native.PacketRecord()
    record.index = int(row["packet_index"])
    record.offset = int(row["offset"])
    record.length = int(row["length"])
    record.sha256 = row["sha256"].encode("ascii")
    record.noBeginLine = 0 if row["begin_line"] is pd.NA or row["begin_line"] else 1
    if properties:
        error = row["properties_error"]
        record.propertyStatus = _native.PROPERTIES_PARSED if error is None else _native.PROPERTIES_NOT_XMP
        record.propertyError = None if error is None else _raw(error)
        leaves = row["properties"] or []
        array = (_native.PropertyRecord * len(leaves))(
            *(_native.PropertyRecord(_raw(p["schema"]), _raw(p["path"]), _raw(p["value"])) for p in leaves)
        )
        record.properties = ctypes.cast(array, ctypes.POINTER(_native.PropertyRecord))
        record.propertyCount = len(leaves)
        record._keep = array  # the leaves live as long as the record
    elif row["packet"] is not None:
        data = bytes(row["packet"])
        record.bytes = ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p)
        record._keep = data
    return record


def json_lines(frame: pd.DataFrame) -> str:
    """The rows as the epsxmp command's --json records, one a line, written by the scanning
    library with the command's own code (epsxmp-records.schema.json describes them): a record
    per packet, then a file's record when it had no packet or its scan was cut at 4 GiB, or a
    failed file's record, after the packets found before the failure. A packet that came
    without its bytes has "withheld": true in place of its text. Warnings are not records: the
    frame's warning column holds them, as the command's standard error does."""
    lib = _records_library()
    properties = "properties" in frame.columns
    lines = []
    rows = frame.to_dict("records")
    found = 0  # packets of the file so far
    for i, row in enumerate(rows):
        last_of_file = i + 1 == len(rows) or rows[i + 1]["file"] != row["file"]
        name = os.fsencode(row["file"])
        kind = 0 if row["type"] is pd.NA else int(row["type"])
        if row["packet_index"] is not pd.NA:
            found += 1
            lines.append(_record(lib.EpsxmpPacketRecord(name, kind, ctypes.byref(_packet_record(row, properties)))))
        if last_of_file:
            if row["error"] is not None:
                lines.append(_record(lib.EpsxmpFailureRecord(name, kind, _raw(row["error"]), found)))
            else:
                scanned = 0 if row["scanned_bytes"] is pd.NA else int(row["scanned_bytes"])
                lines.append(_record(lib.EpsxmpFileRecord(name, kind, found, scanned)))
            found = 0
    return "".join(lines)


# The names a writer gives its files: the parts, and a part's file while it is written (when the
# file system cannot make it unnamed).
_PART_NAME = re.compile(r"part-\d{5,}\.jsonl\Z")
_PART_IN_PROGRESS = re.compile(r"\.part-\d{5,}\.jsonl\.[0-9a-f]+\.tmp\Z")


def _new_name_beside(path: str, open_it: bool) -> tuple[str, Optional[int]]:
    """A name beside path that nothing holds: created here (O_EXCL, so no link is followed and
    nothing is replaced) when open_it, else only chosen."""
    folder, name = os.path.split(path)
    while True:
        candidate = os.path.join(folder, f".{name}.{secrets.token_hex(8)}.tmp")
        if not open_it:
            return candidate, None
        try:
            flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
            return candidate, os.open(candidate, flags, 0o666)
        except FileExistsError:
            continue


def _write_part(part: pd.DataFrame, path: str) -> str:
    """Writes the part in full under a name of its own, then gives it the part's name: a reader
    never sees half a part, and a link placed at the part's name is replaced, never followed."""
    data = json_lines(part).encode("utf-8")
    folder = os.path.dirname(path) or "."
    named: Optional[str] = None
    try:
        # An unnamed file leaves nothing behind if the worker is killed while it writes.
        fd = os.open(folder, os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o666)
    except OSError as refused:
        if refused.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
            raise
        named, opened = _new_name_beside(path, open_it=True)
        assert opened is not None
        fd = opened
    try:
        view = memoryview(data)
        while view:
            wrote = os.write(fd, view)
            if wrote == 0:
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), path)
            view = view[wrote:]
        while named is None:
            candidate, _ = _new_name_beside(path, open_it=False)
            # Through a directory descriptor, so that the link to the open file is followed
            # (linkat with AT_SYMLINK_FOLLOW; a plain link() would link the /proc link itself).
            descriptors = os.open("/proc/self/fd", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            try:
                os.link(str(fd), candidate, src_dir_fd=descriptors, follow_symlinks=True)
            except FileExistsError:
                continue
            finally:
                os.close(descriptors)
            named = candidate
        os.replace(named, path)
        named = None
    finally:
        os.close(fd)
        if named is not None:
            os.unlink(named)
    return path


def write_json_lines(
    frame: dd.DataFrame, folder: Union[str, "os.PathLike[str]"], *, overwrite: bool = False
) -> list[str]:
    """Writes each partition to FOLDER/part-NNNNN.jsonl (see json_lines) where it is computed,
    on the workers of a cluster (so FOLDER must be shared with them), and returns the paths.

    A folder that holds the parts of an earlier run is refused (FileExistsError), so that no
    run's parts are read as another's; overwrite=True removes those parts first (the
    part-NNNNN.jsonl entries and a writer's unfinished files, nothing else). Each part is
    written under a temporary name and renamed, so it appears whole or not at all."""
    import dask

    folder = os.fspath(folder)
    os.makedirs(folder, exist_ok=True)
    earlier = sorted(name for name in os.listdir(folder) if _PART_NAME.match(name) or _PART_IN_PROGRESS.match(name))
    if earlier and not overwrite:
        raise FileExistsError(
            errno.EEXIST, f"holds {len(earlier)} parts of an earlier run ({earlier[0]} ...); overwrite=True replaces them", folder
        )
    for name in earlier:
        os.unlink(os.path.join(folder, name))  # a link goes, not what it names
    parts = frame.to_delayed()
    paths = [os.path.join(folder, f"part-{i:05d}.jsonl") for i in range(len(parts))]
    written = dask.compute(*[dask.delayed(_write_part)(part, path) for part, path in zip(parts, paths)])
    return list(written)
