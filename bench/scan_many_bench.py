#!/usr/bin/python3
"""Files per second of epsxmp.scan_many on 1, 2, 4, 8 threads over many small EPS files,
against epsxmp.scan called once a file, and each thread count's scaling against one thread.

    PYTHONPATH=build/linux/python bench/scan_many_bench.py [--files 20000] [--threads 1,2,4,8]
        [--repeat 3] [--dir /tmp/epsxmp-scan-many-bench] [--keep]

The files are made here: 1 to 50 KB each in folders of 1,000, a third without XMP, a quarter
behind a DOS EPS header with a binary preview, LF, CR LF or CR lines, some with two packets.
They are read once before the clocks start, so the figures are the scan's and the frame's
costs, not the disk's; each figure is the best of --repeat runs. Nothing is asserted: the goal
(N threads at least 0.7 N times one thread's files/s) is printed with the ratio.
"""

from __future__ import annotations

import argparse
import ctypes
import os
import random
import shutil
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "support"))
from eps_files import document, dos_eps, packet  # noqa: E402

import epsxmp  # noqa: E402
from epsxmp import _native  # noqa: E402


def make_files(folder: Path, count: int, seed: int = 21) -> list[str]:
    rng = random.Random(seed)
    paths = []
    for n in range(count):
        eol = rng.choice([b"\n", b"\n", b"\r\n", b"\r"])
        packets = 0 if rng.random() < 1 / 3 else (2 if rng.random() < 0.15 else 1)
        size = rng.randrange(1000, 50000)
        body = b"<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF><dc:title>file %d</dc:title></rdf:RDF></x:xmpmeta>" % n
        parts = []
        filler = b"%% " + b"f" * 70
        lines = max(1, (size - 400 * packets) // (len(filler) + len(eol)) // (packets + 1))
        for _ in range(packets):
            parts += [filler] * lines + [b"%begin_xml_code", packet(body, eol), b"%end_xml_code"]
        parts += [filler] * lines
        data = document(parts, eol)
        if rng.random() < 0.25:
            data = dos_eps(data, preview=b"II*\0" + bytes(rng.randrange(500, 8000)), preview_first=rng.random() < 0.3)
        sub = folder / f"{n // 1000:03d}"
        sub.mkdir(parents=True, exist_ok=True)
        path = sub / f"f{n:06d}.eps"
        path.write_bytes(data)
        paths.append(str(path))
    return paths


def best(run, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--dir", type=Path, default=Path("/tmp/epsxmp-scan-many-bench"))
    parser.add_argument("--keep", action="store_true", help="keep the files (and reuse them next time)")
    args = parser.parse_args()
    threads = [int(t) for t in args.threads.split(",")]

    marker = args.dir / f".made-{args.files}"
    if marker.exists():
        paths = sorted(str(p) for p in args.dir.glob("*/*.eps"))
    else:
        shutil.rmtree(args.dir, ignore_errors=True)
        paths = make_files(args.dir, args.files)
        marker.touch()
    total = sum(os.path.getsize(p) for p in paths)
    for p in paths:  # into the page cache
        with open(p, "rb") as f:
            f.read()
    print(f"{len(paths)} files, {total / 1e6:.1f} MB, {len(os.sched_getaffinity(0))} processors this process may use")

    scanner = epsxmp.Scanner()
    frame = scanner.scan_many(paths, threads=1)
    print(f"{len(frame)} rows, {int(frame['packet_index'].notna().sum())} packets, {int(frame['error'].notna().sum())} failures")

    def per_file() -> None:
        for p in paths:
            scanner.scan(p)

    one_by_one = best(per_file, args.repeat)
    print(f"{'epsxmp.scan once a file':<32} {len(paths) / one_by_one:>10,.0f} files/s")
    rates = {}
    for n in threads:
        seconds = best(lambda: scanner.scan_many(paths, threads=n), args.repeat)
        rates[n] = len(paths) / seconds
        bare = best(lambda: scanner.scan_many(paths, threads=n, with_bytes=False), args.repeat)
        print(
            f"{'scan_many threads=' + str(n):<32} {rates[n]:>10,.0f} files/s"
            f"   with_bytes=False {len(paths) / bare:>10,.0f} files/s"
        )
    # The library's call alone (EpsxmpScanMany, no frame): what the threads scale, without the
    # frame's Python work, which is the same on any number of threads.
    encoded = [os.fsencode(p) for p in paths]
    array = (ctypes.c_char_p * len(encoded))(*encoded)
    library = {}
    for n in threads:
        options = _native.BatchOptions(_native.SCAN_RANGES, epsxmp.DEFAULT_BUFFER_KIB, n, 0, _native.NO_LIMIT)

        def call() -> None:
            batch = ctypes.c_void_p()
            scanner._lib.EpsxmpScanMany(scanner._handle, array, len(encoded), ctypes.byref(options), ctypes.byref(batch))
            scanner._lib.EpsxmpBatchFree(batch)

        library[n] = len(paths) / best(call, args.repeat)
        print(f"{'EpsxmpScanMany threads=' + str(n):<32} {library[n]:>10,.0f} files/s (the library's call alone)")
    first = threads[0]
    for label, figures in (("scan_many", rates), ("EpsxmpScanMany", library)):
        for n in threads[1:]:
            ratio = figures[n] / figures[first] / (n / first)
            verdict = "PASS" if ratio >= 0.7 else "MISS"
            print(f"{label} threads={n}: {figures[n] / figures[first]:.2f} x threads={first}, {ratio:.2f} of linear: {verdict} (goal 0.7)")
    scanner.close()
    if not args.keep:
        shutil.rmtree(args.dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
