"""Finds the XMP packets embedded in Encapsulated PostScript files.

    >>> import epsxmp
    >>> for packet in epsxmp.scan("samples/two-packets.eps"):
    ...     print(packet.index, packet.offset, packet.length, packet.sha256[:12])
    >>> for packet in epsxmp.iter_scan("huge.eps"):     # one packet held at a time
    ...     print(packet.index, packet.length)
    >>> frame = epsxmp.scan_many(paths, threads=8)       # many files, a pandas DataFrame

A source is a path, ``bytes`` (or another buffer) or a binary file object. Each file is scanned
by the epsxmp filter module through libepsxmp_scanner.so; the GIL is released while it runs,
so Python threads scan files in parallel. A file that cannot be scanned raises an ``Error``
subclass that carries the file and the reason. ``scan`` holds at most ``max_bytes`` of the
packets' bytes (DEFAULT_MAX_BYTES, 256 MiB): overlapping packets can add up to many times the
file, and those beyond come without their bytes (``Packet.data`` None, with a
``BytesWithheldWarning``); ``iter_scan`` holds one packet at a time and keeps every packet's bytes. ``scan_many`` scans
a list of files in one call on the library's own threads and gives one row per packet (and one
per file without packets or that failed) in a DataFrame (pandas and numpy needed for it only).
"""

from __future__ import annotations

import ctypes
import os
import sys
import threading
import warnings
from dataclasses import dataclass
from typing import IO, TYPE_CHECKING, Any, Iterable, NamedTuple, Optional, Union

from . import _native

if TYPE_CHECKING:
    import pandas as pd

__all__ = [
    "DEFAULT_BUFFER_KIB",
    "DEFAULT_MAX_BYTES",
    "ERROR_KINDS",
    "FRAME_COLUMNS",
    "NO_BEGIN_LINE",
    "BytesWithheldWarning",
    "Error",
    "ModuleError",
    "NotEpsError",
    "OpenError",
    "Packet",
    "PacketStream",
    "PROPERTY_FRAME_COLUMNS",
    "Property",
    "ReadError",
    "Report",
    "ScanError",
    "ScanWarning",
    "Scanner",
    "Source",
    "iter_scan",
    "scan",
    "scan_many",
]

# The note of a packet that no begin line opened, as the command words it.
NO_BEGIN_LINE = "no begin line: the range starts at offset 0"

# The packet bytes a collection holds at most by default (scan, examine, the Dask scan's
# partitions); the Python copy of them comes on top, once.
DEFAULT_MAX_BYTES = 256 * 1024 * 1024

Source = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes, bytearray, memoryview, IO[bytes]]


class Property(NamedTuple):
    """One leaf of a packet's property tree, qualifiers included."""

    schema: str  # namespace URI, e.g. "http://purl.org/dc/elements/1.1/"
    path: str  # e.g. "dc:title[1]", its language "dc:title[1]/?xml:lang"
    value: str


@dataclass(frozen=True)
class Packet:
    """One XMP packet: bytes ``offset .. offset+length-1`` of the file, numbered from 1."""

    index: int
    offset: int
    length: int
    sha256: str  # of the packet's bytes, 64 lowercase hex digits
    # The packet's bytes; None when a bounded collection held them no longer (max_bytes).
    data: Optional[bytes]
    # Property mode: the packet's properties (empty when the parser refused it, see
    # properties_error); None in range mode.
    properties: Optional[tuple[Property, ...]] = None
    properties_error: Optional[str] = None
    # False when no begin line opened the packet: an end line came first, and the range
    # starts at offset 0.
    begin_line: bool = True

    @property
    def warning(self) -> Optional[str]:
        """What the command notes of this packet: that no begin line opened it; else None."""
        return None if self.begin_line else NO_BEGIN_LINE


@dataclass(frozen=True)
class Report:
    """What a scan found in one file: its packets, and what else the scan said of it."""

    file: str  # as named in messages
    type: int  # 1504 (DOS EPS header) or 1580 (PostScript text)
    warning: Optional[str]  # damage the file was scanned despite, e.g. a section cut short
    packets: list[Packet]
    withheld: int = 0  # packets that came without their bytes (max_bytes)
    # Set when the file goes on past what the module can read (4 GiB less one byte): the bytes
    # scanned. The warning says so too.
    scanned_bytes: Optional[int] = None


# The kind of each failure of the scanning library as a word (Error.kind, the frame's
# error_kind): the same word for the same result code wherever it is reported.
ERROR_KINDS: dict[int, str] = {
    _native.E_ARGUMENT: "argument",
    _native.E_MODULE: "module",
    _native.E_OPEN: "open",
    _native.E_NOT_EPS: "not_eps",
    _native.E_READ: "read",
    _native.E_SCAN: "scan",
    _native.E_MEMORY: "memory",
    _native.E_STOPPED: "stopped",
}


# The columns of scan_many's frame and their dtypes, in order. On the row of a file without
# packets (or that failed before its first) packet_index, offset, length, withheld and
# begin_line are NA and sha256 and packet None; error and error_kind are None unless the file
# failed, and then on each of its rows.
FRAME_COLUMNS: dict[str, str] = {
    "file": "object",  # the path as given (str; a bytes path decoded as os.fsdecode does)
    "type": "Int64",  # 1504 (DOS EPS header) or 1580; NA when not identified
    "packet_index": "Int64",  # from 1, in the order of the end lines
    "offset": "Int64",
    "length": "Int64",
    "sha256": "object",  # of the packet's bytes, 64 lowercase hex digits
    "packet": "object",  # the packet's bytes; None when withheld or with_bytes=False
    "withheld": "boolean",  # the packet came without its bytes: those before held max_bytes
    "error": "object",  # why the file could not be scanned
    "error_kind": "object",  # the failure's kind, as ERROR_KINDS words it: "open", "not_eps", ...
    "warning": "object",  # damage the scan noted (also of a file that then failed)
    "begin_line": "boolean",  # False: no begin line opened the packet, the range starts at 0
    "scanned_bytes": "Int64",  # the bytes scanned of a file that goes on past 4 GiB; else NA
}
# The columns property mode adds after those.
PROPERTY_FRAME_COLUMNS: dict[str, str] = {
    "properties": "object",  # a list of {"schema", "path", "value"}; None on a file's row
    "properties_error": "object",  # why the parser refused the packet; else None
}


class Error(Exception):
    """A file that could not be scanned: ``file`` names it, ``reason`` says why, ``kind`` is
    the kind of failure as a word (``ERROR_KINDS``: "open", "not_eps", "read", "scan",
    "module", "argument"), ``packets`` holds those found before the failure (a read error part
    way, for instance) and ``warning`` the damage the scan noted before it failed."""

    kind = "error"  # each subclass has its own word; an instance may carry another

    def __init__(
        self,
        file: str,
        reason: str,
        packets: Optional[list[Packet]] = None,
        type: int = 0,
        *,
        kind: Optional[str] = None,
        warning: Optional[str] = None,
    ) -> None:
        super().__init__(f"{file}: {reason}")
        self.file = file
        self.reason = reason
        self.packets: list[Packet] = packets or []
        self.type = type  # 1504 or 1580 when the file was identified before it failed, else 0
        if kind is not None:
            self.kind = kind
        self.warning = warning


class ModuleError(Error):
    """The filter module cannot be loaded, or it answers wrong (file names the module)."""

    kind = "module"


class OpenError(Error):
    """The file cannot be opened, or it is not a regular file."""

    kind = "open"


class NotEpsError(Error):
    """The file is not EPS, or its DOS EPS header cannot be right."""

    kind = "not_eps"


class ReadError(Error):
    """A read failed, or the file shrank while it was scanned."""

    kind = "read"


class ScanError(Error):
    """The filter module could not scan the file."""

    kind = "scan"


class ScanWarning(UserWarning):
    """A file that was scanned but is damaged, e.g. a section cut short."""


class BytesWithheldWarning(UserWarning):
    """Packets that came without their bytes: those before held max_bytes already."""


_ERRORS: dict[int, type[Error]] = {
    _native.E_MODULE: ModuleError,
    _native.E_OPEN: OpenError,
    _native.E_NOT_EPS: NotEpsError,
    _native.E_READ: ReadError,
    _native.E_SCAN: ScanError,
}


def _failure(code: int, file: str, reason: str, packets: list[Packet], type: int, warning: Optional[str]) -> Error:
    """The Error of a failed scan's result code."""
    return _ERRORS.get(code, Error)(file, reason, packets, type, kind=ERROR_KINDS.get(code, f"code {code}"), warning=warning)

# The module's read buffer unless asked otherwise: the host's answer to option 112
# (BRAMBLE_DEFAULT_BUFFER_KIB). Larger buffers read large files a little faster, but where the
# heap maps every block of 128 KiB or more afresh (Dask's workers) they make small files slower.
DEFAULT_BUFFER_KIB = 64
_LARGEST_BUFFER_KIB = 1048576


def _path_bytes(source: Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]) -> bytes:
    """The path's bytes for the C interface, where a NUL would end it: refused, as open() does."""
    path = os.fsencode(source)
    if b"\0" in path:
        raise ValueError(f"embedded null byte in the path {os.fsdecode(path)!r}")
    return path


def _text(raw: Optional[bytes]) -> str:
    return (raw or b"").decode("utf-8", "surrogateescape")


def _max_bytes(max_bytes: Optional[int]) -> int:
    if max_bytes is None:
        return _native.NO_LIMIT
    if isinstance(max_bytes, bool) or not isinstance(max_bytes, int) or max_bytes < 0:
        raise ValueError(f"max_bytes must be a number of bytes (0 or more) or None, not {max_bytes!r}")
    return min(max_bytes, _native.NO_LIMIT)


def _options(properties: bool, buffer_kib: int) -> _native.ScanOptions:
    if isinstance(buffer_kib, bool) or not isinstance(buffer_kib, int) or not 1 <= buffer_kib <= _LARGEST_BUFFER_KIB:
        raise ValueError(f"buffer_kib must be 1 to {_LARGEST_BUFFER_KIB}, not {buffer_kib!r}")
    return _native.ScanOptions(
        _native.SCAN_PROPERTIES if properties else _native.SCAN_RANGES, buffer_kib, _native.PacketFn(0), None
    )


def _packet(record: _native.PacketRecord) -> Packet:
    properties = None
    error = None
    if record.propertyStatus != _native.PROPERTIES_NONE:
        properties = tuple(
            Property(_text(p.schema), _text(p.path), _text(p.value)) for p in record.properties[: record.propertyCount]
        )
        if record.propertyStatus != _native.PROPERTIES_PARSED:
            error = _text(record.propertyError)
    return Packet(
        index=record.index,
        offset=record.offset,
        length=record.length,
        sha256=record.sha256.decode("ascii"),
        data=ctypes.string_at(record.bytes, record.length) if record.bytes else None,
        properties=properties,
        properties_error=error,
        begin_line=not record.noBeginLine,
    )


class _SourceArguments:
    """A source as the C interface takes it: a path, a descriptor or a buffer, with its name."""

    def __init__(self, source: Source) -> None:
        self.path: Optional[bytes] = None
        self.fd = -1
        self.name: Optional[bytes] = None
        self.address: Optional[ctypes.c_void_p] = None
        self.size = 0
        self._keep: object = None  # what address points into
        if isinstance(source, (str, os.PathLike)):
            self.path = _path_bytes(source)
        elif isinstance(source, (bytes, bytearray, memoryview)):
            self._memory(source, b"<memory>")
        elif hasattr(source, "read"):
            name = getattr(source, "name", None)
            self.name = os.fsencode(name) if isinstance(name, (str, bytes)) else None
            try:
                self.fd = source.fileno()
            except (AttributeError, OSError, ValueError):
                self.fd = -1
            if self.fd < 0:
                # A file object without a descriptor (BytesIO, a stream): its bytes from the start.
                if hasattr(source, "seek"):
                    source.seek(0)
                data = source.read()
                if not isinstance(data, (bytes, bytearray)):
                    raise TypeError("a binary file object is needed: read() gave " + type(data).__name__)
                self._memory(data, self.name or b"<memory>")
        else:
            raise TypeError(f"a path, bytes or a binary file object, not {type(source).__name__}")

    def _memory(self, data: Union[bytes, bytearray, memoryview], name: bytes) -> None:
        self.name = name
        view = memoryview(data).cast("B")
        if view.readonly:
            # ctypes cannot point into a read-only buffer without a copy, except for bytes.
            raw = view.tobytes() if not isinstance(data, bytes) else data
            self._keep = raw
            self.address = ctypes.cast(ctypes.c_char_p(raw), ctypes.c_void_p)
            self.size = len(raw)
        else:
            buffer = (ctypes.c_char * len(view)).from_buffer(view)
            self._keep = buffer
            self.address = ctypes.cast(buffer, ctypes.c_void_p)
            self.size = len(view)


class Scanner:
    """The loaded module and its pool of instances; any number of threads may share one.

    ``module`` is the module's path; by default the environment variable EPSXMP_MODULE, else
    the module installed beside libepsxmp_scanner.so. ``close()`` waits for the scans under way
    on other threads and stops the scanner's packet streams; a closed scanner refuses to scan
    (ValueError).
    """

    def __init__(self, module: Optional[Union[str, "os.PathLike[str]"]] = None) -> None:
        self._state = threading.Condition()
        self._active = 0  # calls into the library under way
        self._closed = False
        self._lib = _native.load()
        self._handle = ctypes.c_void_p()
        path = None if module is None else os.fsencode(module)
        code = self._lib.EpsxmpScannerOpen(path, ctypes.byref(self._handle))
        if code != _native.OK:
            message = _text(self._lib.EpsxmpScannerMessage(self._handle)) if self._handle else "out of memory"
            self.close()
            raise ModuleError(os.fsdecode(module) if module is not None else "libepsxmp.so", message)

    def close(self) -> None:
        """Waits for the scans under way, stops this scanner's packet streams (their next
        packet raises ValueError), then releases the module's instances."""
        with self._state:
            self._closed = True
            while self._active:
                self._state.wait()
            handle, self._handle = self._handle, ctypes.c_void_p()
        if handle:
            self._lib.EpsxmpScannerClose(handle)

    def _enter(self) -> ctypes.c_void_p:
        with self._state:
            if self._closed or not self._handle:
                raise ValueError("the scanner is closed")
            self._active += 1
            return self._handle

    def _leave(self) -> None:
        with self._state:
            self._active -= 1
            if not self._active:
                self._state.notify_all()

    def __enter__(self) -> Scanner:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) and hasattr(self, "_state"):
            self.close()

    def scan(
        self, source: Source, properties: bool = False, buffer_kib: int = DEFAULT_BUFFER_KIB, max_bytes: Optional[int] = DEFAULT_MAX_BYTES
    ) -> list[Packet]:
        """The packets of one file; see ``epsxmp.scan``."""
        report = self.examine(source, properties=properties, buffer_kib=buffer_kib, max_bytes=max_bytes)
        if report.warning:
            warnings.warn(ScanWarning(f"{report.file}: {report.warning}"), stacklevel=3)
        if report.withheld:
            warnings.warn(
                BytesWithheldWarning(
                    f"{report.file}: {report.withheld} of {len(report.packets)} packets came without their"
                    f" bytes (data None): the packets before held max_bytes ({max_bytes}) already"
                ),
                stacklevel=3,
            )
        return report.packets

    def examine(
        self, source: Source, properties: bool = False, buffer_kib: int = DEFAULT_BUFFER_KIB, max_bytes: Optional[int] = DEFAULT_MAX_BYTES
    ) -> Report:
        """The packets of one file with its type and warning, and no warning raised; the
        packets beyond max_bytes of bytes held come without them (``Report.withheld``)."""
        options = _options(properties, buffer_kib)
        limit = _max_bytes(max_bytes)
        arguments = _SourceArguments(source)
        result = ctypes.c_void_p()
        lib = self._lib
        handle = self._enter()
        try:
            if arguments.path is not None:
                lib.EpsxmpScanPathBounded(handle, arguments.path, ctypes.byref(options), limit, ctypes.byref(result))
            elif arguments.fd >= 0:
                lib.EpsxmpScanDescriptorBounded(
                    handle, arguments.fd, arguments.name, ctypes.byref(options), limit, ctypes.byref(result)
                )
            else:
                lib.EpsxmpScanMemoryBounded(
                    handle, arguments.address, arguments.size, arguments.name, ctypes.byref(options), limit, ctypes.byref(result)
                )
        finally:
            self._leave()
        try:
            return self._report(result)
        finally:
            lib.EpsxmpScanFree(result)

    def iter(self, source: Source, properties: bool = False, buffer_kib: int = DEFAULT_BUFFER_KIB) -> PacketStream:
        """The packets of one file as the scan finds them, one at a time; see ``iter_scan``."""
        return PacketStream(self, source, properties, buffer_kib)

    def scan_many(
        self,
        paths: Iterable[Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]],
        *,
        threads: int = 1,
        properties: bool = False,
        with_bytes: bool = True,
        max_bytes: Optional[int] = DEFAULT_MAX_BYTES,
        buffer_kib: int = DEFAULT_BUFFER_KIB,
    ) -> pd.DataFrame:
        """Many files in one call; see ``epsxmp.scan_many``."""
        if isinstance(threads, bool) or not isinstance(threads, int) or not 0 <= threads <= _LARGEST_THREADS:
            raise ValueError(f"threads must be 0 (every processor) to {_LARGEST_THREADS}, not {threads!r}")
        scan_options = _options(properties, buffer_kib)
        names = [path if type(path) is str else _path_name(path) for path in paths]
        # Every path in one buffer, each NUL-terminated, and an array of where each starts.
        blob = ("\0".join(names) + "\0").encode(_FS_ENCODING, _FS_ERRORS) if names else b""
        import numpy as np

        ends = np.flatnonzero(np.frombuffer(blob, dtype=np.uint8) == 0)
        if len(ends) != len(names):
            _path_bytes(next(name for name in names if "\0" in name))  # raises, naming it
        base = ctypes.cast(ctypes.c_char_p(blob), ctypes.c_void_p).value or 0
        starts = np.concatenate((np.zeros(1, dtype=np.uint64), ends[:-1].astype(np.uint64) + 1)) + np.uint64(base)
        array = starts.ctypes.data_as(ctypes.POINTER(ctypes.c_char_p))
        options = _native.BatchOptions(
            scan_options.mode,
            scan_options.bufferKib,
            threads,
            0 if with_bytes else _native.BATCH_NO_BYTES,
            _max_bytes(max_bytes) if with_bytes else _native.NO_LIMIT,
        )
        batch = ctypes.c_void_p()
        lib = self._lib
        handle = self._enter()
        try:
            # One call, the GIL released (ctypes) until every file is in the columns.
            lib.EpsxmpScanMany(handle, array, len(names), ctypes.byref(options), ctypes.byref(batch))
        finally:
            self._leave()
        if not batch:
            raise MemoryError("out of memory")
        try:
            code = lib.EpsxmpBatchCode(batch)
            if code == _native.E_MEMORY:
                raise MemoryError(_text(lib.EpsxmpBatchMessage(batch)))
            if code != _native.OK:
                raise ValueError(_text(lib.EpsxmpBatchMessage(batch)))
            return _batch_frame(lib.EpsxmpBatchColumns(batch).contents, names, properties, with_bytes)
        finally:
            lib.EpsxmpBatchFree(batch)

    def _report(self, result: ctypes.c_void_p) -> Report:
        lib = self._lib
        if not result:
            raise MemoryError("out of memory")
        code = lib.EpsxmpScanCode(result)
        file = _text(lib.EpsxmpScanFile(result))
        if code == _native.E_MEMORY:
            raise MemoryError(f"{file}: {_text(lib.EpsxmpScanReason(result))}")
        packets = [_packet(lib.EpsxmpScanPacket(result, i).contents) for i in range(lib.EpsxmpScanPacketCount(result))]
        warning = _text(lib.EpsxmpScanWarning(result)) or None
        if code != _native.OK:
            raise _failure(code, file, _text(lib.EpsxmpScanReason(result)), packets, lib.EpsxmpScanType(result), warning)
        scanned = lib.EpsxmpScanScannedBytes(result)
        return Report(file, lib.EpsxmpScanType(result), warning, packets, lib.EpsxmpScanWithheld(result), scanned or None)


class PacketStream:
    """The packets of one file, each as the scan finds it: the scan runs on a thread of the
    library's own, one packet ahead at most, so one packet is held at a time however many the
    file has. Iterate it (or ``next()``); at the end a failed file raises its ``Error`` (its
    packets were given already) and a damaged one warns ``ScanWarning``; ``file``, ``type``,
    ``warning`` and ``scanned_bytes`` (as ``Report``'s) are then set. ``close()`` (or leaving a ``with`` block) stops the scan.
    Any thread may use it, one at a time."""

    def __init__(self, scanner: Scanner, source: Source, properties: bool, buffer_kib: int) -> None:
        self._scanner = scanner
        self._lib = scanner._lib
        self._lock = threading.Lock()
        self._cursor: Optional[ctypes.c_void_p] = None
        options = _options(properties, buffer_kib)
        arguments = _SourceArguments(source)
        self.file = os.fsdecode(arguments.path) if arguments.path is not None else _text(arguments.name)
        self.type = 0
        self.warning: Optional[str] = None
        self.scanned_bytes: Optional[int] = None
        cursor = ctypes.c_void_p()
        lib = self._lib
        handle = scanner._enter()
        try:
            # The file is opened, and memory copied, before the start returns.
            if arguments.path is not None:
                lib.EpsxmpScanStartPath(handle, arguments.path, ctypes.byref(options), ctypes.byref(cursor))
            elif arguments.fd >= 0:
                lib.EpsxmpScanStartDescriptor(handle, arguments.fd, arguments.name, ctypes.byref(options), ctypes.byref(cursor))
            else:
                lib.EpsxmpScanStartMemory(
                    handle, arguments.address, arguments.size, arguments.name, ctypes.byref(options), ctypes.byref(cursor)
                )
        finally:
            scanner._leave()
        if not cursor:
            raise MemoryError("out of memory")
        self._cursor = cursor

    def __iter__(self) -> PacketStream:
        return self

    def __next__(self) -> Packet:
        with self._lock:
            if self._cursor is None:
                raise StopIteration
            if self._scanner._closed:
                self._finish()
                raise ValueError("the scanner is closed")
            record = self._lib.EpsxmpScanNext(self._cursor)
            if record:
                return _packet(record.contents)
            self._finish()
        if self.warning:
            warnings.warn(ScanWarning(f"{self.file}: {self.warning}"), stacklevel=2)
        raise StopIteration

    def _finish(self) -> None:
        """Ends the scan and raises its failure; the lock is held."""
        cursor, self._cursor = self._cursor, None
        if cursor is None:
            return
        result = ctypes.c_void_p()
        lib = self._lib
        code = lib.EpsxmpScanFinish(cursor, ctypes.byref(result))
        if not result:
            raise MemoryError("out of memory")
        try:
            self.file = _text(lib.EpsxmpScanFile(result))
            self.type = lib.EpsxmpScanType(result)
            self.warning = _text(lib.EpsxmpScanWarning(result)) or None
            self.scanned_bytes = lib.EpsxmpScanScannedBytes(result) or None
            reason = _text(lib.EpsxmpScanReason(result))
        finally:
            lib.EpsxmpScanFree(result)
        if code == _native.E_STOPPED and self._scanner._closed:
            raise ValueError("the scanner is closed")
        if code == _native.E_MEMORY:
            raise MemoryError(f"{self.file}: {reason}")
        if code not in (_native.OK, _native.E_STOPPED):
            raise _failure(code, self.file, reason, [], self.type, self.warning)

    def close(self) -> None:
        """Stops the scan, if it has not ended; what it would have raised is dropped."""
        with self._lock:
            try:
                self._finish()
            except (Error, ValueError, MemoryError):
                pass

    def __enter__(self) -> PacketStream:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_cursor", None) is not None:
            self.close()


_LARGEST_THREADS = 4096
# How os.fsencode turns a path into bytes, applied to every path of a batch at once.
_FS_ENCODING = sys.getfilesystemencoding()
_FS_ERRORS = sys.getfilesystemencodeerrors()


def _path_name(path: object) -> str:
    """A path of a batch as its frame names it: str as given, bytes decoded as os.fsdecode does."""
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError(f"a path is a str, bytes or os.PathLike, not {type(path).__name__}")
    named = os.fspath(path)
    return named if isinstance(named, str) else os.fsdecode(named)


def _batch_frame(table: _native.BatchTable, names: list[str], properties: bool, with_bytes: bool) -> pd.DataFrame:
    """The frame of a batch's columns (copied out of the library's arrays, which go with the batch)."""
    import numpy as np
    import pandas as pd

    files, rows = table.fileCount, table.rowCount

    def column(pointer: Any, count: int, dtype: Any) -> np.ndarray:
        if not count:
            return np.zeros(0, dtype=dtype)
        return np.ctypeslib.as_array(pointer, shape=(count,)).astype(dtype, copy=True)

    text = ctypes.string_at(table.text, table.textSize) if table.textSize else b"\0"
    # Every string stands NUL-terminated in text: the string at a byte offset is the piece that
    # starts there, each decoded once.
    ends = np.flatnonzero(np.frombuffer(text, dtype=np.uint8) == 0)
    starts = np.concatenate((np.zeros(1, dtype=ends.dtype), ends[:-1] + 1))
    pieces = np.array(text.decode("utf-8", "surrogateescape").split("\0")[: len(starts)], dtype=object)

    def strings(offsets: np.ndarray) -> np.ndarray:
        return pieces[np.searchsorted(starts, offsets)]

    def nullable(values: np.ndarray, missing: np.ndarray, kind: str) -> pd.api.extensions.ExtensionArray:
        if kind == "boolean":
            return pd.arrays.BooleanArray(values.astype(bool), missing)
        return pd.arrays.IntegerArray(values.astype(np.int64), missing)

    code = column(table.code, files, np.int32)
    failed = code != _native.OK
    if (code == _native.E_MEMORY).any():
        first = int(np.flatnonzero(code == _native.E_MEMORY)[0])
        raise MemoryError(f"{names[first]}: {strings(column(table.reason, files, np.uint64))[first]}")
    file_type = column(table.type, files, np.int64)
    scanned = column(table.scannedBytes, files, np.int64)
    warning = strings(column(table.warning, files, np.uint64))
    warning[warning == ""] = None
    error = strings(column(table.reason, files, np.uint64))
    error[~failed] = None
    words = np.array([None] + [ERROR_KINDS.get(c, f"code {c}") for c in range(1, max(int(code.max(initial=0)), 8) + 1)], dtype=object)
    kind = words[np.clip(code, 0, None)]

    of = column(table.file, rows, np.intp)
    index = column(table.packetIndex, rows, np.int64)
    no_packet = index == 0
    digests = ctypes.string_at(table.sha256, 64 * rows).decode("ascii") if rows else ""
    sha256 = np.empty(rows, dtype=object)
    sha256[:] = [digests[at : at + 64] for at in range(0, 64 * rows, 64)]
    sha256[no_packet] = None
    withheld = column(table.withheld, rows, bool)
    packet = np.full(rows, None, dtype=object)
    if with_bytes and table.bytesSize:
        data = ctypes.string_at(table.bytes, table.bytesSize)
        bounds = column(table.packetBytes, rows + 1, np.int64)
        held = np.flatnonzero(~no_packet & ~withheld)
        # Into an object array, so the bytes stay bytes objects (never fixed-width, NULs cut).
        packet[held] = [data[start:end] for start, end in zip(bounds[held].tolist(), bounds[held + 1].tolist())]
    elif with_bytes:
        packet[~no_packet & ~withheld] = b""

    frame = {
        "file": np.array(names, dtype=object)[of] if rows else np.zeros(0, dtype=object),
        "type": nullable(file_type[of], file_type[of] == 0, "Int64"),
        "packet_index": nullable(index, no_packet, "Int64"),
        "offset": nullable(column(table.offset, rows, np.int64), no_packet, "Int64"),
        "length": nullable(column(table.length, rows, np.int64), no_packet, "Int64"),
        "sha256": sha256,
        "packet": packet,
        "withheld": nullable(withheld, no_packet, "boolean"),
        "error": error[of],
        "error_kind": kind[of],
        "warning": warning[of],
        "begin_line": nullable(column(table.beginLine, rows, bool), no_packet, "boolean"),
        "scanned_bytes": nullable(scanned[of], (scanned[of] == 0) | failed[of], "Int64"),
    }
    if properties:
        status = column(table.propertyStatus, rows, np.int64)
        refused = strings(column(table.propertyError, rows, np.uint64))
        refused[(status == _native.PROPERTIES_PARSED) | no_packet] = None
        bounds = column(table.rowProperties, rows + 1, np.int64)
        count = table.propertyCount
        schema = strings(column(table.schema, count, np.uint64)).tolist()
        path = strings(column(table.path, count, np.uint64)).tolist()
        value = strings(column(table.value, count, np.uint64)).tolist()
        leaves = np.full(rows, None, dtype=object)
        for r in np.flatnonzero(~no_packet).tolist():
            # One by one: numpy would read a list of lists as a second dimension.
            leaves[r] = [{"schema": schema[i], "path": path[i], "value": value[i]} for i in range(bounds[r], bounds[r + 1])]
        frame["properties"] = leaves
        frame["properties_error"] = refused
    return pd.DataFrame(frame)


_shared: Optional[Scanner] = None
_shared_lock = threading.Lock()


def _scanner() -> Scanner:
    global _shared
    with _shared_lock:
        if _shared is None:
            _shared = Scanner()
        return _shared


def scan(
    source: Source, properties: bool = False, buffer_kib: int = DEFAULT_BUFFER_KIB, max_bytes: Optional[int] = DEFAULT_MAX_BYTES
) -> list[Packet]:
    """The XMP packets of one EPS file, in the order of their end lines.

    source: a path; ``bytes``, ``bytearray`` or ``memoryview``; or a binary file object,
    scanned from its start (one with a descriptor is read through it, others are read whole).
    properties: property mode, each packet also parsed into ``Packet.properties``.
    buffer_kib: the module's read buffer, 1 to 1048576 KiB (default 64, the fastest).
    max_bytes: the packets' bytes held at most (None: no limit); a packet whose bytes do not
    fit in what those before left comes without them (``data`` None, its place and digest as
    ever) and the scan warns ``BytesWithheldWarning``. ``iter_scan`` holds one at a time.

    Raises an ``Error`` subclass naming the file and the reason when the file cannot be
    scanned; warns ``ScanWarning`` for a file scanned despite damage. Uses one scanner per
    process, opened on first use (the module from EPSXMP_MODULE, else the installed one).
    """
    return _scanner().scan(source, properties=properties, buffer_kib=buffer_kib, max_bytes=max_bytes)


def scan_many(
    paths: Iterable[Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]],
    *,
    threads: int = 1,
    properties: bool = False,
    with_bytes: bool = True,
    max_bytes: Optional[int] = DEFAULT_MAX_BYTES,
    buffer_kib: int = DEFAULT_BUFFER_KIB,
) -> pd.DataFrame:
    """Every packet of many files as a pandas DataFrame, the files scanned in one call to the
    scanning library (the GIL released throughout) on ``threads`` threads of its own (0: every
    processor this process may use), each file exactly as ``scan`` scans it.

    Columns ``FRAME_COLUMNS`` (and ``PROPERTY_FRAME_COLUMNS`` in property mode), a default
    RangeIndex, rows in the order of the paths whatever the threads: one per packet, one per
    file without packets, one per file that could not be scanned (its ``error`` and
    ``error_kind`` also on the rows of the packets found before the failure). A file that cannot
    be scanned is a row, not an exception; MemoryError when memory ran out.
    with_bytes=False: offsets, lengths and digests, no bytes (``packet`` None, ``withheld``
    False). max_bytes: the packets' bytes the frame holds at most over all the files, in their
    order (None: no limit); a packet whose bytes do not fit in what those before left comes
    without them (``packet`` None, ``withheld`` True). buffer_kib as for ``scan``.
    """
    return _scanner().scan_many(
        paths, threads=threads, properties=properties, with_bytes=with_bytes, max_bytes=max_bytes, buffer_kib=buffer_kib
    )


def iter_scan(source: Source, properties: bool = False, buffer_kib: int = DEFAULT_BUFFER_KIB) -> PacketStream:
    """The XMP packets of one EPS file as the scan finds them, each with its bytes, one held at
    a time: for files whose packets add up to more than memory holds (overlapping packets). A
    ``PacketStream``; sources and arguments as for ``scan``. A failure raises at the end, after
    the packets found before it."""
    return _scanner().iter(source, properties=properties, buffer_kib=buffer_kib)
