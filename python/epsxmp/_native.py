"""The C interface of libepsxmp_scanner.so (epsxmp_scanner.dll on Windows, include/epsxmp/scanner.h)
through ctypes.

ctypes releases the GIL around every call into the library, so a scan runs without it; the
scan collects its packets in the library and Python reads them afterwards, or a cursor's scan
runs on the library's own thread and Python takes each packet from it (EpsxmpScanNext, which
waits without the GIL), so nothing calls back into Python while a file is scanned. A batch
(EpsxmpScanMany) scans every file of a list in one call and hands back columns (EpsxmpBatchTable).
"""

from __future__ import annotations

import ctypes
import importlib
import os
from pathlib import Path

OK = 0
E_ARGUMENT = 1
E_MODULE = 2
E_OPEN = 3
E_NOT_EPS = 4
E_READ = 5
E_SCAN = 6
E_MEMORY = 7
E_STOPPED = 8

NO_LIMIT = 2**64 - 1  # maxBytes that holds every packet's bytes

SCAN_RANGES = 0
SCAN_PROPERTIES = 1

PROPERTIES_NONE = 0
PROPERTIES_PARSED = 1
PROPERTIES_NOT_XMP = 2
PROPERTIES_NO_PARSER = 3
PROPERTIES_REFUSED = 4


class PropertyRecord(ctypes.Structure):
    _fields_ = [("schema", ctypes.c_char_p), ("path", ctypes.c_char_p), ("value", ctypes.c_char_p)]


class PacketRecord(ctypes.Structure):
    _fields_ = [
        ("index", ctypes.c_uint32),
        ("propertyStatus", ctypes.c_uint32),
        ("offset", ctypes.c_uint64),
        ("length", ctypes.c_uint64),
        ("bytes", ctypes.c_void_p),
        ("propertyError", ctypes.c_char_p),
        ("properties", ctypes.POINTER(PropertyRecord)),
        ("propertyCount", ctypes.c_size_t),
        ("sha256", ctypes.c_char * 65),
        ("noBeginLine", ctypes.c_uint8),
    ]


PacketFn = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(PacketRecord))


class ScanOptions(ctypes.Structure):
    _fields_ = [
        ("mode", ctypes.c_uint32),
        ("bufferKib", ctypes.c_uint32),
        ("onPacket", PacketFn),
        ("context", ctypes.c_void_p),
    ]


BATCH_NO_BYTES = 1


class BatchOptions(ctypes.Structure):
    _fields_ = [
        ("mode", ctypes.c_uint32),
        ("bufferKib", ctypes.c_uint32),
        ("threads", ctypes.c_uint32),
        ("flags", ctypes.c_uint32),
        ("maxBytes", ctypes.c_uint64),
    ]


_u64_p = ctypes.POINTER(ctypes.c_uint64)


class BatchTable(ctypes.Structure):
    _fields_ = [
        ("fileCount", ctypes.c_size_t),
        ("rowCount", ctypes.c_size_t),
        ("propertyCount", ctypes.c_size_t),
        ("textSize", ctypes.c_size_t),
        ("bytesSize", ctypes.c_size_t),
        ("code", ctypes.POINTER(ctypes.c_int32)),
        ("type", ctypes.POINTER(ctypes.c_uint16)),
        ("scannedBytes", _u64_p),
        ("reason", _u64_p),
        ("warning", _u64_p),
        ("fileRows", _u64_p),
        ("file", _u64_p),
        ("packetIndex", ctypes.POINTER(ctypes.c_uint32)),
        ("offset", _u64_p),
        ("length", _u64_p),
        ("sha256", ctypes.c_void_p),
        ("beginLine", ctypes.POINTER(ctypes.c_uint8)),
        ("withheld", ctypes.POINTER(ctypes.c_uint8)),
        ("propertyStatus", ctypes.POINTER(ctypes.c_uint32)),
        ("propertyError", _u64_p),
        ("rowProperties", _u64_p),
        ("packetBytes", _u64_p),
        ("schema", _u64_p),
        ("path", _u64_p),
        ("value", _u64_p),
        ("text", ctypes.c_void_p),
        ("bytes", ctypes.c_void_p),
    ]


# The scanner.h layout, checked as the C side checks it.
assert ctypes.sizeof(PacketRecord) == 128 and PacketRecord.sha256.offset == 56 and PacketRecord.noBeginLine.offset == 121
assert ctypes.sizeof(ScanOptions) == 24
assert ctypes.sizeof(BatchOptions) == 24 and BatchOptions.maxBytes.offset == 16
assert ctypes.sizeof(BatchTable) == 216 and BatchTable.file.offset == 88 and BatchTable.schema.offset == 176


# The scanning library's file name on this system; on Windows the host libraries it imports
# (bramble.dll, thistle.dll, juniper.dll) lie beside it, where ctypes' loader looks for them.
LIBRARY_NAME = "epsxmp_scanner.dll" if os.name == "nt" else "libepsxmp_scanner.so"


def library_path() -> str:
    """EPSXMP_SCANNER_LIBRARY, else the library this package was built or installed with."""
    chosen = os.environ.get("EPSXMP_SCANNER_LIBRARY")
    if chosen:
        return chosen
    try:
        # Written by the build and by the install, so looked up when the package runs.
        location = importlib.import_module(f"{__package__}._location")
    except ImportError:
        return LIBRARY_NAME
    return str((Path(__file__).parent / location.LIBRARY).resolve())


def load() -> ctypes.CDLL:
    lib = ctypes.CDLL(library_path())
    scanner_p = ctypes.c_void_p
    result_p = ctypes.c_void_p
    cursor_p = ctypes.c_void_p
    batch_p = ctypes.c_void_p
    options_p = ctypes.POINTER(ScanOptions)
    signatures = {
        "EpsxmpScannerOpen": (ctypes.c_int32, [ctypes.c_char_p, ctypes.POINTER(scanner_p)]),
        "EpsxmpScannerMessage": (ctypes.c_char_p, [scanner_p]),
        "EpsxmpScannerClose": (None, [scanner_p]),
        "EpsxmpScanPath": (ctypes.c_int32, [scanner_p, ctypes.c_char_p, options_p, ctypes.POINTER(result_p)]),
        "EpsxmpScanDescriptor": (
            ctypes.c_int32,
            [scanner_p, ctypes.c_int, ctypes.c_char_p, options_p, ctypes.POINTER(result_p)],
        ),
        "EpsxmpScanMemory": (
            ctypes.c_int32,
            [scanner_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, options_p, ctypes.POINTER(result_p)],
        ),
        "EpsxmpScanPathBounded": (
            ctypes.c_int32,
            [scanner_p, ctypes.c_char_p, options_p, ctypes.c_uint64, ctypes.POINTER(result_p)],
        ),
        "EpsxmpScanDescriptorBounded": (
            ctypes.c_int32,
            [scanner_p, ctypes.c_int, ctypes.c_char_p, options_p, ctypes.c_uint64, ctypes.POINTER(result_p)],
        ),
        "EpsxmpScanMemoryBounded": (
            ctypes.c_int32,
            [scanner_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, options_p, ctypes.c_uint64, ctypes.POINTER(result_p)],
        ),
        "EpsxmpScanStartPath": (ctypes.c_int32, [scanner_p, ctypes.c_char_p, options_p, ctypes.POINTER(cursor_p)]),
        "EpsxmpScanStartDescriptor": (
            ctypes.c_int32,
            [scanner_p, ctypes.c_int, ctypes.c_char_p, options_p, ctypes.POINTER(cursor_p)],
        ),
        "EpsxmpScanStartMemory": (
            ctypes.c_int32,
            [scanner_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, options_p, ctypes.POINTER(cursor_p)],
        ),
        "EpsxmpScanNext": (ctypes.POINTER(PacketRecord), [cursor_p]),
        "EpsxmpScanFinish": (ctypes.c_int32, [cursor_p, ctypes.POINTER(result_p)]),
        "EpsxmpScanWithheld": (ctypes.c_size_t, [result_p]),
        "EpsxmpScanCode": (ctypes.c_int32, [result_p]),
        "EpsxmpScanMessage": (ctypes.c_char_p, [result_p]),
        "EpsxmpScanFile": (ctypes.c_char_p, [result_p]),
        "EpsxmpScanReason": (ctypes.c_char_p, [result_p]),
        "EpsxmpScanWarning": (ctypes.c_char_p, [result_p]),
        "EpsxmpScanType": (ctypes.c_uint16, [result_p]),
        "EpsxmpScanPacketCount": (ctypes.c_size_t, [result_p]),
        "EpsxmpScanPacket": (ctypes.POINTER(PacketRecord), [result_p, ctypes.c_size_t]),
        "EpsxmpScanScannedBytes": (ctypes.c_uint64, [result_p]),
        "EpsxmpScanFree": (None, [result_p]),
        # The records come as pointers to be released with EpsxmpRecordFree.
        "EpsxmpPacketRecord": (ctypes.c_void_p, [ctypes.c_char_p, ctypes.c_uint16, ctypes.POINTER(PacketRecord)]),
        "EpsxmpFileRecord": (ctypes.c_void_p, [ctypes.c_char_p, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_uint64]),
        "EpsxmpFailureRecord": (ctypes.c_void_p, [ctypes.c_char_p, ctypes.c_uint16, ctypes.c_char_p, ctypes.c_uint32]),
        "EpsxmpRecordFree": (None, [ctypes.c_void_p]),
        "EpsxmpScanMany": (
            ctypes.c_int32,
            [scanner_p, ctypes.POINTER(ctypes.c_char_p), ctypes.c_size_t, ctypes.POINTER(BatchOptions), ctypes.POINTER(batch_p)],
        ),
        "EpsxmpBatchCode": (ctypes.c_int32, [batch_p]),
        "EpsxmpBatchMessage": (ctypes.c_char_p, [batch_p]),
        "EpsxmpBatchColumns": (ctypes.POINTER(BatchTable), [batch_p]),
        "EpsxmpBatchFree": (None, [batch_p]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib
