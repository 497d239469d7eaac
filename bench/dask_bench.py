#!/usr/bin/python3
"""Throughput of epsxmp.dask.scan on a LocalCluster of 1, 2, 4 ... worker processes against
`epsxmp --json -j N` on the same files, and the cost per file of the Python path (epsxmp.scan
in one process, and the Dask scan) against the command's.

    PYTHONPATH=build/linux/python bench/dask_bench.py [--build build/linux] [--files 2000]
        [--workers 1,2,4] [--dir /tmp/epsxmp-dask-bench] [--repeat 3]

The files are copies of the samples (about 170 KiB each, 0 to 2 packets) read from the page
cache: the figures are the scan's and the frameworks' costs, not the disk's. Each figure is the
best of --repeat runs; the cluster is started before its clock starts.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import dask.dataframe as dd

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "support"))
from cluster_bench import local_cluster  # noqa: E402
from eps_files import PROLOG, packet  # noqa: E402


def make_files(folder: Path, count: int, pad_mib: int) -> list[Path]:
    """count copies of the samples, each with pad_mib MiB of comment lines after its first
    line (the plain PostScript samples only: a DOS EPS header's offsets would need moving)."""
    samples = sorted(p for p in (ROOT / "samples").glob("*.eps") if p.read_bytes()[:4] == b"%!PS" or not pad_mib)
    folder.mkdir(parents=True, exist_ok=True)
    pad = b"% an ordinary comment line of the kind a page description is made of\n"
    pad *= pad_mib * (1 << 20) // len(pad)
    paths = []
    for i in range(count):
        path = folder / f"{i:06d}-{pad_mib}-{samples[i % len(samples)].name}"
        if not path.exists():
            data = samples[i % len(samples)].read_bytes()
            first = data.index(b"\n") + 1
            path.write_bytes(data[:first] + pad + data[first:])
        paths.append(path)
    return paths


def best(repeat: int, run, before=None) -> float:
    times = []
    for _ in range(repeat):
        if before is not None:
            before()
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def command_time(command: Path, paths: list[Path], jobs: int, repeat: int) -> float:
    args = [str(command), "--json", "-j", str(jobs), "--"] + [str(p) for p in paths]

    def run() -> None:
        subprocess.run(args, stdout=subprocess.DEVNULL, check=True)

    return best(repeat, run)


def dask_times(
    paths: list[Path], workers: int, repeat: int, rows_wanted: int, out: Path, mmap_threshold: bool
) -> tuple[float, float]:
    """The Dask scan's time with the frame gathered by the client, and with each partition
    written as JSON Lines by the worker that scanned it. mmap_threshold: the workers start with
    MALLOC_MMAP_THRESHOLD_ at 1 MiB (see bench/README.md)."""
    import distributed

    import epsxmp.dask

    names = [str(p) for p in paths]
    if mmap_threshold:
        os.environ["MALLOC_MMAP_THRESHOLD_"] = str(1 << 20)
    else:
        os.environ.pop("MALLOC_MMAP_THRESHOLD_", None)
    with local_cluster(workers) as cluster, distributed.Client(cluster) as client:
        # Each worker loads the module before the clock starts.
        client.run(lambda: __import__("epsxmp").scan(names[0]))

        def frame() -> dd.DataFrame:
            return epsxmp.dask.scan(names, partition_files=max(1, len(names) // (workers * 8)))

        def forgotten() -> None:
            # The frame's tasks have the same keys in every run: a run must not start while the
            # scheduler still holds the last one's results, or it would reuse them.
            while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)):
                time.sleep(0.01)

        def gathered() -> None:
            future = client.compute(frame())
            rows = len(future.result())
            assert rows == rows_wanted, (rows, rows_wanted)

        def written() -> None:
            shutil.rmtree(out, ignore_errors=True)
            epsxmp.dask.write_json_lines(frame(), out)

        return best(repeat, gathered, forgotten), best(repeat, written, forgotten)


def per_file(command: Path, folder: Path, repeat: int, epsxmp) -> None:
    """The cost per file, on the smallest file over and over, so that the scan costs little."""
    small = folder / "small"
    small.mkdir(exist_ok=True)
    tiny = small / "tiny.eps"
    tiny.write_bytes(PROLOG + b"\n" + packet() + b"\n%%EOF\n")
    copies = [tiny] * 5000
    per_command = command_time(command, copies, 1, repeat) / len(copies)
    one_process = best(repeat, lambda: subprocess.run([str(command), "--json", str(tiny)], stdout=subprocess.DEVNULL, check=True))
    scanner = epsxmp.Scanner()
    per_python = best(repeat, lambda: [scanner.scan(tiny) for _ in copies]) / len(copies)
    per_python_bytes = best(repeat, lambda: [scanner.scan(tiny.read_bytes()) for _ in copies]) / len(copies)
    import epsxmp.dask

    names = [str(tiny)] * 2000
    per_dask = best(
        repeat,
        lambda: epsxmp.dask.scan(names, partition_files=250).compute(scheduler="synchronous"),
    ) / len(names)
    print("| per file (a 200-byte EPS, one thread) | µs |")
    print("|---|---|")
    print(f"| epsxmp --json -j 1, 5000 operands | {per_command * 1e6:.1f} |")
    print(f"| epsxmp --json FILE, a process per file | {one_process * 1e6:.0f} |")
    print(f"| epsxmp.scan(path) | {per_python * 1e6:.1f} |")
    print(f"| epsxmp.scan(bytes) | {per_python_bytes * 1e6:.1f} |")
    print(f"| epsxmp.dask.scan, synchronous scheduler, 250 files a partition | {per_dask * 1e6:.1f} |")
    print()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "linux")
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--dir", type=Path, default=Path("/tmp/epsxmp-dask-bench"))
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--pad-mib", type=int, default=0, help="MiB of comment lines added to each file")
    parser.add_argument("--skip-per-file", action="store_true", help="only the throughput table")
    options = parser.parse_args()
    command = options.build / "bin" / "epsxmp"
    sys.path.insert(0, str(options.build / "python"))
    import epsxmp

    if not options.skip_per_file:
        per_file(command, options.dir, options.repeat, epsxmp)
    paths = make_files(options.dir, options.files, options.pad_mib)
    total_bytes = sum(p.stat().st_size for p in paths)
    rows = sum(max(1, len(epsxmp.scan(p))) for p in paths)
    mib = total_bytes / (1 << 20)
    print(f"{len(paths)} files, {mib:.1f} MiB, {rows} rows; cores: {os.cpu_count()}; files/s (MB/s):")
    counts = [int(w) for w in options.workers.split(",")]
    # The command first, with no cluster's processes about.
    commands = {n: command_time(command, paths, n, options.repeat) for n in counts}
    out = options.dir / "jsonl"
    clusters = {n: dask_times(paths, n, options.repeat, rows, out, False) for n in counts}
    tuned = {n: dask_times(paths, n, options.repeat, rows, out, True) for n in counts}
    shutil.rmtree(out, ignore_errors=True)
    print(
        "| N | `epsxmp --json -j N` | Dask, N workers: frame to the client | JSON Lines on the workers"
        " | frame, `MALLOC_MMAP_THRESHOLD_` 1 MiB | JSON Lines, the same |"
    )
    print("|---|---|---|---|---|---|")
    for n in counts:
        cells = [commands[n], *clusters[n], *tuned[n]]
        print(f"| {n} | " + " | ".join(f"{len(paths) / t:.0f} ({total_bytes / t / 1e6:.0f})" for t in cells) + " |")

    return 0


if __name__ == "__main__":
    sys.exit(main())
