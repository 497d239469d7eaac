"""epsxmp.scan_many's frame, made from the per-file scans (Scanner.examine) until the scanning
library's batch entry is in the package: the same rows, columns and dtypes, in the order of
the paths given. Used by epsxmp.dask only where epsxmp has no scan_many of its own."""

from __future__ import annotations

import os
from typing import Iterable, Optional, Union

import pandas as pd

from . import DEFAULT_BUFFER_KIB, DEFAULT_MAX_BYTES, Error, _scanner

FRAME_COLUMNS: dict[str, str] = {
    "file": "object",
    "type": "Int64",
    "packet_index": "Int64",
    "offset": "Int64",
    "length": "Int64",
    "sha256": "object",
    "packet": "object",
    "withheld": "boolean",
    "error": "object",
    "error_kind": "object",
    "warning": "object",
    "begin_line": "boolean",
    "scanned_bytes": "Int64",
}
PROPERTY_FRAME_COLUMNS: dict[str, str] = {**FRAME_COLUMNS, "properties": "object", "properties_error": "object"}


def scan_many(
    paths: Iterable[Union[str, "os.PathLike[str]"]],
    *,
    threads: int = 1,
    properties: bool = False,
    with_bytes: bool = True,
    max_bytes: Optional[int] = DEFAULT_MAX_BYTES,
    buffer_kib: int = DEFAULT_BUFFER_KIB,
) -> pd.DataFrame:
    del threads  # one file after another here
    columns = PROPERTY_FRAME_COLUMNS if properties else FRAME_COLUMNS
    rows: list[dict] = []
    scanner = _scanner()
    held = 0
    for given in paths:
        path = os.fspath(given)
        if "\0" in path:
            raise ValueError(f"embedded null byte in {path!r}")
        file_row: dict[str, object] = dict.fromkeys(columns)
        file_row["file"] = path
        if not with_bytes:
            left: Optional[int] = 0
        else:
            left = None if max_bytes is None else max(0, max_bytes - held)
        try:
            report = scanner.examine(path, properties=properties, buffer_kib=buffer_kib, max_bytes=left)
        except Error as failure:
            file_row.update(type=failure.type or None, error=failure.reason, error_kind=failure.kind, warning=failure.warning)
            packets = failure.packets
        else:
            file_row.update(type=report.type, warning=report.warning, scanned_bytes=report.scanned_bytes)
            packets = report.packets
        if not packets:
            rows.append(file_row)
        for packet in packets:
            row = {
                **file_row,
                "packet_index": packet.index,
                "offset": packet.offset,
                "length": packet.length,
                "sha256": packet.sha256,
                "packet": packet.data,
                "withheld": packet.data is None and with_bytes,
                "begin_line": packet.begin_line,
            }
            held += packet.length if packet.data is not None else 0
            if properties:
                row["properties"] = [p._asdict() for p in packet.properties or ()]
                row["properties_error"] = packet.properties_error
            rows.append(row)
    return pd.DataFrame(rows, columns=list(columns)).astype(columns)
