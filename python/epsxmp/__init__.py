"""Finds the XMP packets embedded in Encapsulated PostScript files.

    >>> import epsxmp
    >>> for packet in epsxmp.scan("samples/two-packets.eps"):
    ...     print(packet.index, packet.offset, packet.length, packet.sha256[:12])

A source is a path, ``bytes`` (or another buffer) or a binary file object. Each file is scanned
by the epsxmp filter module through libepsxmp_scanner.so; the GIL is released while it runs,
so Python threads scan files in parallel. A file that cannot be scanned raises an ``Error``
subclass that carries the file and the reason.
"""

from __future__ import annotations

import ctypes
import os
import threading
import warnings
from dataclasses import dataclass
from typing import IO, NamedTuple, Optional, Union

from . import _native

__all__ = [
    "Error",
    "ModuleError",
    "NotEpsError",
    "OpenError",
    "Packet",
    "Property",
    "ReadError",
    "Report",
    "ScanError",
    "ScanWarning",
    "Scanner",
    "Source",
    "scan",
]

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
    sha256: str  # of data, 64 lowercase hex digits
    data: bytes
    # Property mode: the packet's properties (empty when the parser refused it, see
    # properties_error); None in range mode.
    properties: Optional[tuple[Property, ...]] = None
    properties_error: Optional[str] = None


@dataclass(frozen=True)
class Report:
    """What a scan found in one file: its packets, and what else the scan said of it."""

    file: str  # as named in messages
    type: int  # 1504 (DOS EPS header) or 1580 (PostScript text)
    warning: Optional[str]  # damage the file was scanned despite, e.g. a section cut short
    packets: list[Packet]


class Error(Exception):
    """A file that could not be scanned: ``file`` names it, ``reason`` says why, and
    ``packets`` holds those found before the failure (a read error part way, for instance)."""

    def __init__(self, file: str, reason: str, packets: Optional[list[Packet]] = None, type: int = 0) -> None:
        super().__init__(f"{file}: {reason}")
        self.file = file
        self.reason = reason
        self.packets: list[Packet] = packets or []
        self.type = type  # 1504 or 1580 when the file was identified before it failed, else 0


class ModuleError(Error):
    """The filter module cannot be loaded, or it answers wrong (file names the module)."""


class OpenError(Error):
    """The file cannot be opened, or it is not a regular file."""


class NotEpsError(Error):
    """The file is not EPS, or its DOS EPS header cannot be right."""


class ReadError(Error):
    """A read failed, or the file shrank while it was scanned."""


class ScanError(Error):
    """The filter module could not scan the file."""


class ScanWarning(UserWarning):
    """A file that was scanned but is damaged, e.g. a section cut short."""


_ERRORS: dict[int, type[Error]] = {
    _native.E_MODULE: ModuleError,
    _native.E_OPEN: OpenError,
    _native.E_NOT_EPS: NotEpsError,
    _native.E_READ: ReadError,
    _native.E_SCAN: ScanError,
}

_LARGEST_BUFFER_KIB = 1048576


def _path_bytes(source: Union[str, "os.PathLike[str]", "os.PathLike[bytes]"]) -> bytes:
    """The path's bytes for the C interface, where a NUL would end it: refused, as open() does."""
    path = os.fsencode(source)
    if b"\0" in path:
        raise ValueError(f"embedded null byte in the path {os.fsdecode(path)!r}")
    return path


def _text(raw: Optional[bytes]) -> str:
    return (raw or b"").decode("utf-8", "surrogateescape")


class Scanner:
    """The loaded module and its pool of instances; any number of threads may share one.

    ``module`` is the module's path; by default the environment variable EPSXMP_MODULE, else
    the module installed beside libepsxmp_scanner.so.
    """

    def __init__(self, module: Optional[Union[str, "os.PathLike[str]"]] = None) -> None:
        self._lib = _native.load()
        self._handle = ctypes.c_void_p()
        path = None if module is None else os.fsencode(module)
        code = self._lib.EpsxmpScannerOpen(path, ctypes.byref(self._handle))
        if code != _native.OK:
            message = _text(self._lib.EpsxmpScannerMessage(self._handle)) if self._handle else "out of memory"
            self.close()
            raise ModuleError(os.fsdecode(module) if module is not None else "libepsxmp.so", message)

    def close(self) -> None:
        """Releases the module's instances. No scan may be running."""
        if self._handle:
            self._lib.EpsxmpScannerClose(self._handle)
            self._handle = ctypes.c_void_p()

    def __enter__(self) -> Scanner:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None):
            self.close()

    def scan(self, source: Source, properties: bool = False, buffer_kib: int = 2) -> list[Packet]:
        """The packets of one file; see ``epsxmp.scan``."""
        report = self.examine(source, properties=properties, buffer_kib=buffer_kib)
        if report.warning:
            warnings.warn(ScanWarning(f"{report.file}: {report.warning}"), stacklevel=3)
        return report.packets

    def examine(self, source: Source, properties: bool = False, buffer_kib: int = 2) -> Report:
        """The packets of one file with its type and warning, and no warning raised."""
        if not self._handle:
            raise ValueError("the scanner is closed")
        if isinstance(buffer_kib, bool) or not isinstance(buffer_kib, int) or not 1 <= buffer_kib <= _LARGEST_BUFFER_KIB:
            raise ValueError(f"buffer_kib must be 1 to {_LARGEST_BUFFER_KIB}, not {buffer_kib!r}")
        options = _native.ScanOptions(
            _native.SCAN_PROPERTIES if properties else _native.SCAN_RANGES, buffer_kib, _native.PacketFn(), None
        )
        result = ctypes.c_void_p()
        if isinstance(source, (str, os.PathLike)):
            path = _path_bytes(source)
            self._lib.EpsxmpScanPath(self._handle, path, ctypes.byref(options), ctypes.byref(result))
        elif isinstance(source, (bytes, bytearray, memoryview)):
            self._scan_memory(source, b"<memory>", options, result)
        elif hasattr(source, "read"):
            self._scan_file_object(source, options, result)
        else:
            raise TypeError(f"a path, bytes or a binary file object, not {type(source).__name__}")
        try:
            return self._report(result)
        finally:
            self._lib.EpsxmpScanFree(result)

    def _scan_memory(
        self, data: Union[bytes, bytearray, memoryview], name: bytes, options: _native.ScanOptions, result: ctypes.c_void_p
    ) -> None:
        view = memoryview(data).cast("B")
        if view.readonly:
            # ctypes cannot point into a read-only buffer without a copy, except for bytes.
            raw = view.tobytes() if not isinstance(data, bytes) else data
            address = ctypes.cast(ctypes.c_char_p(raw), ctypes.c_void_p)
            self._lib.EpsxmpScanMemory(self._handle, address, len(raw), name, ctypes.byref(options), ctypes.byref(result))
        else:
            buffer = (ctypes.c_char * len(view)).from_buffer(view)
            self._lib.EpsxmpScanMemory(self._handle, buffer, len(view), name, ctypes.byref(options), ctypes.byref(result))

    def _scan_file_object(self, source: IO[bytes], options: _native.ScanOptions, result: ctypes.c_void_p) -> None:
        name = getattr(source, "name", None)
        shown = os.fsencode(name) if isinstance(name, (str, bytes)) else None
        try:
            fd = source.fileno()
        except (AttributeError, OSError, ValueError):
            fd = -1
        if fd >= 0:
            self._lib.EpsxmpScanDescriptor(self._handle, fd, shown, ctypes.byref(options), ctypes.byref(result))
            return
        # A file object without a descriptor (BytesIO, a stream): its bytes from the start.
        if hasattr(source, "seek"):
            source.seek(0)
        data = source.read()
        if not isinstance(data, (bytes, bytearray)):
            raise TypeError("a binary file object is needed: read() gave " + type(data).__name__)
        self._scan_memory(data, shown or b"<memory>", options, result)

    def _report(self, result: ctypes.c_void_p) -> Report:
        lib = self._lib
        if not result:
            raise MemoryError("out of memory")
        code = lib.EpsxmpScanCode(result)
        file = _text(lib.EpsxmpScanFile(result))
        if code == _native.E_MEMORY:
            raise MemoryError(f"{file}: {_text(lib.EpsxmpScanReason(result))}")
        packets = []
        for i in range(lib.EpsxmpScanPacketCount(result)):
            record = lib.EpsxmpScanPacket(result, i).contents
            properties = None
            error = None
            if record.propertyStatus != _native.PROPERTIES_NONE:
                properties = tuple(
                    Property(_text(p.schema), _text(p.path), _text(p.value))
                    for p in record.properties[: record.propertyCount]
                )
                if record.propertyStatus != _native.PROPERTIES_PARSED:
                    error = _text(record.propertyError)
            packets.append(
                Packet(
                    index=record.index,
                    offset=record.offset,
                    length=record.length,
                    sha256=record.sha256.decode("ascii"),
                    data=ctypes.string_at(record.bytes, record.length),
                    properties=properties,
                    properties_error=error,
                )
            )
        if code != _native.OK:
            raise _ERRORS.get(code, Error)(file, _text(lib.EpsxmpScanReason(result)), packets, lib.EpsxmpScanType(result))
        warning = _text(lib.EpsxmpScanWarning(result))
        return Report(file, lib.EpsxmpScanType(result), warning or None, packets)


_shared: Optional[Scanner] = None
_shared_lock = threading.Lock()


def _scanner() -> Scanner:
    global _shared
    with _shared_lock:
        if _shared is None:
            _shared = Scanner()
        return _shared


def scan(source: Source, properties: bool = False, buffer_kib: int = 2) -> list[Packet]:
    """The XMP packets of one EPS file, in the order of their end lines.

    source: a path; ``bytes``, ``bytearray`` or ``memoryview``; or a binary file object,
    scanned from its start (one with a descriptor is read through it, others are read whole).
    properties: property mode, each packet also parsed into ``Packet.properties``.
    buffer_kib: the module's read buffer, 1 to 1048576 KiB.

    Raises an ``Error`` subclass naming the file and the reason when the file cannot be
    scanned; warns ``ScanWarning`` for a file scanned despite damage. Uses one scanner per
    process, opened on first use (the module from EPSXMP_MODULE, else the installed one).
    """
    return _scanner().scan(source, properties=properties, buffer_kib=buffer_kib)
