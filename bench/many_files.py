#!/usr/bin/python3
"""Many small files and a million paths through the command, the step of bench/run.sh that
report.py prints: files/s of `epsxmp -r --json -j N` over an archive of small files (1 to 50 KB)
beside reading the same files with nothing looked at (read_only, in one process and split over
N) and the hand-written regex over multiprocessing.Pool(N) of cluster_bench.py; then the peak
memory (GNU time) of `-r` and `--files-from` over an archive of hard links.

    bench/many_files.py DATA [--build build/linux] [--scale 1] [--counts 1,2,4,8] [--repeat 3]
    bench/many_files.py DATA --smoke

The archives (cluster_bench.py's generator: 20,000 small files and 1,000,000 links at scale 1)
go to DATA/archives and are reused when they are there already; the figures to
DATA/many_files.json. N: 1, 2, 4, 8, those up to the CPUs this process may use (and that number
where it is below 8). Every run's rows are checked against what the generator wrote; a
difference is listed in the figures and the exit status is 1.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import subprocess
import sys
from functools import partial
from pathlib import Path
from typing import Any

import cluster_bench
from cluster_bench import Archives, Result, best_of, run_processes

ROOT = Path(__file__).resolve().parents[1]
DEVNULL = Path(os.devnull)


def default_counts() -> list[int]:
    cores = min(8, len(os.sched_getaffinity(0)))
    counts = [n for n in (1, 2, 4, 8) if n <= cores]
    return counts if cores in counts else [*counts, cores]


def counted_rows(args: list[str]) -> tuple[int, int]:
    """Runs the command once with its output counted, line by line, as it comes: (rows, exit status)."""
    rows = 0
    with subprocess.Popen(args, stdout=subprocess.PIPE) as process:
        output = process.stdout
        assert output is not None
        for chunk in iter(partial(output.read, 1 << 20), b""):
            rows += chunk.count(b"\n")
    return rows, process.returncode


class Run:
    def __init__(self, options: argparse.Namespace, archives: Archives):
        self.options = options
        self.archives = archives
        self.epsxmp = str(options.build / "bin" / "epsxmp")
        self.read_only = str(options.build / "bin" / "read_only")
        self.mismatches: list[str] = []

    def check(self, what: str, archive: str, rows: int, status: int = 0) -> None:
        wanted = self.archives.info[archive]["rows"]
        if status != 0:
            self.mismatches.append(f"{what}: exit status {status}")
        elif rows != wanted:
            self.mismatches.append(f"{what}: {rows} rows, the archive has {wanted}")

    def timed(self, commands: list[list[str]]) -> Result:
        result = best_of(self.options.repeat, lambda: run_processes(commands, [DEVNULL] * len(commands)))
        if result["status"] != 0:
            self.mismatches.append(f"{' '.join(commands[0])}: exit status {result['status']}")
        return result

    def small(self) -> list[dict[str, Any]]:
        root = str(self.archives.root("small"))
        listing = self.archives.listing("small")
        paths = self.archives.paths("small")
        # The files and their folders in the kernel's caches before the clock.
        run_processes([[self.read_only, "--files-from", str(listing)]], [DEVNULL])
        run_processes([[self.epsxmp, "--json", "-r", "-j", "1", root]], [DEVNULL])
        regex = importlib.util.find_spec("pandas") is not None
        if not regex:
            print("bench: no pandas here: the regex Pool is not measured", file=sys.stderr)
        env = dict(os.environ)
        runs = []
        for n in self.options.counts:
            args = [self.epsxmp, "--json", "-r", "-j", str(n), root]
            command = self.timed([args])
            self.check(f"epsxmp -r --json -j {n} over the small files", "small", *counted_rows(args))
            # Contiguous shares, as the folders come: each reader keeps to its own folders.
            lists = []
            for k in range(n):
                share = self.archives.data / f"small.{n}.{k}.list"
                share.write_text("".join(p + "\n" for p in paths[k * len(paths) // n : (k + 1) * len(paths) // n]))
                lists.append([self.read_only, "--files-from", str(share)])
            reading = self.timed(lists)
            run: dict[str, Any] = {"n": n, "command": command, "reading": reading}
            if regex:
                job = {"list": str(listing), "n": n}
                run["regex"] = best_of(self.options.repeat, lambda: cluster_bench.child("regex", job, env))
                self.check(f"the regex over Pool({n})", "small", run["regex"]["rows"])
            runs.append(run)
            print(f"bench: small files, N = {n}: epsxmp {command['seconds']:.3f} s, read_only {reading['seconds']:.3f} s"
                  + (f", regex {run['regex']['seconds']:.3f} s" if regex else ""), file=sys.stderr)
        return runs

    def million(self) -> list[dict[str, Any]]:
        n = max(self.options.counts)
        runs = []
        for what, operands in (("-r ROOT", ["-r", str(self.archives.root("million") / "links")]),
                               ("--files-from LIST", ["--files-from", str(self.archives.listing("million"))])):
            args = [self.epsxmp, "--json", "-j", str(n), *operands]
            # One run: its peak memory is the figure, and a walk over this many paths is long.
            result = run_processes([args], [DEVNULL])
            if result["status"] != 0:
                self.mismatches.append(f"epsxmp {what} over the links: exit status {result['status']}")
            self.check(f"epsxmp {what} over the links", "million", *counted_rows(args))
            runs.append({"what": what, "n": n, **result})
            print(f"bench: {self.archives.info['million']['files']} links, {what}: {result['seconds']:.3f} s,"
                  f" {result['client_mb']:.1f} MB", file=sys.stderr)
        return runs


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("data", type=Path, help="where the archives and the figures go")
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "linux")
    parser.add_argument("--scale", type=float, default=1.0, help="of 20,000 small files and 1,000,000 links")
    parser.add_argument("--counts", help="N, comma-separated (default 1, 2, 4, 8 up to the CPUs allowed)")
    parser.add_argument("--repeat", type=int, default=3, help="best of this many runs")
    parser.add_argument("--smoke", action="store_true", help="100 small files, 5,000 links, N = 1 and 2, once")
    options = parser.parse_args()
    options.counts = [int(n) for n in options.counts.split(",")] if options.counts else default_counts()
    if options.smoke:
        options.scale, options.repeat, options.counts = 0.005, 1, [1, 2]

    folder = options.data / "archives"
    folder.mkdir(parents=True, exist_ok=True)
    archives = Archives(folder, options.scale, options.build / "bin" / "make_eps", (8, 64))
    archives.make({"small", "million"})
    run = Run(options, archives)
    figures = {
        "archives": {name: {k: v for k, v in info.items() if k != "shape"} for name, info in archives.info.items()},
        "repeat": options.repeat,
        "small": run.small(),
        "million": run.million(),
        "mismatches": run.mismatches,
    }
    (options.data / "many_files.json").write_text(json.dumps(figures, indent=1))
    for line in run.mismatches:
        print(f"bench: MISMATCH {line}", file=sys.stderr)
    return 1 if run.mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
