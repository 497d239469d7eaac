#!/usr/bin/python3
"""The scan of whole archives side by side: the epsxmp command, epsxmp.scan_many, the Dask scan
on 1, 2, 4, 8 worker processes, a hand-written regex over multiprocessing.Pool and exiftool,
on generated archives of small files, of large files and of a million paths; one table, then
each goal with its measured ratio.

    PYTHONPATH=build/linux/python bench/cluster_bench.py [--quick] [--keep] [--only NAME,...]
        [--build build/linux] [--cpus 0-7] [--workers 1,2,4,8] [--repeat 2]

DATA (environment) is where the archives go; by default a new folder in /tmp, removed at the
end unless --keep. A DATA folder that already holds archives of the same size is reused.
NAME: command, scan_many, dask, regex, exiftool, million. The whole run (every process it
starts) is pinned to --cpus (default the first 8 this process may use).

Figures: files/s and MB/s of the best of --repeat runs; CPU µs per file, user and system time
of every process of the run (the command, pool workers, client, the cluster's process and its
workers); peak resident memory of the client, the cluster's process (the scheduler and the
nannies) and each worker, from the kernel's high-water mark reset before each run; the time
from the call of epsxmp.dask.scan to the first partition's result.
"""

from __future__ import annotations

import argparse
import gc
import hashlib
import inspect
import json
import math
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable, Optional

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "support"))
from eps_files import PROLOG, dos_eps, packet  # noqa: E402

Result = dict[str, Any]

# ---------------------------------------------------------------------------------------------
# The archives


def _body(title: str) -> bytes:
    return (
        b"<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
        b"<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'>"
        b"<dc:title><rdf:Alt><rdf:li xml:lang='x-default'>" + title.encode() + b"</rdf:li></rdf:Alt></dc:title>"
        b"</rdf:Description></rdf:RDF></x:xmpmeta>"
    )


_FILLER: dict[bytes, bytes] = {}


def _filler(eol: bytes, size: int) -> bytes:
    """Whole comment lines, about size bytes of them."""
    if eol not in _FILLER:
        _FILLER[eol] = b"".join(b"%% %06d 0 0 moveto 72 72 lineto stroke: an ordinary page description" % i + eol for i in range(2000))
    block = _FILLER[eol]
    while len(block) < size:
        block += block
    cut = block[:size]
    return cut[: cut.rfind(eol) + len(eol)] if eol in cut else b""


def small_file(rng: random.Random, number: int) -> tuple[bytes, int]:
    """An EPS of 1 to 50 KB (log-uniform) and its packet count: a third without a packet, one in
    eight with two; LF, CR LF or CR lines; a quarter behind a DOS EPS header with a TIFF preview."""
    size = int(math.exp(rng.uniform(math.log(1000), math.log(50000))))
    eol = rng.choice([b"\n", b"\r\n", b"\r"])
    draw = rng.random()
    count = 0 if draw < 1 / 3 else 2 if draw < 1 / 3 + 1 / 8 else 1
    packets = [b"%begin_xml_code" + eol + packet(_body(f"file {number} packet {k}"), eol) + eol + b"%end_xml_code" + eol for k in range(count)]
    dos = rng.random() < 0.25
    preview = b"II*\x00" + rng.randbytes(max(0, size // 5 - 4)) if dos else b""
    head = eol.join([PROLOG, b"%%BoundingBox: 0 0 612 792", b"%%Creator: bench", b"%%EndComments"]) + eol
    tail = b"showpage" + eol + b"%%EOF" + eol
    room = max(0, size - len(head) - len(tail) - len(preview) - sum(len(p) for p in packets))
    pieces = [head]
    for k, one in enumerate(packets):
        pieces += [_filler(eol, room // (count + 1)), one]
    pieces += [_filler(eol, room - room // (count + 1) * count), tail]
    data = b"".join(pieces)
    return (dos_eps(data, preview=preview, preview_first=rng.random() < 0.3) if dos else data), count


class Archives:
    """The generated archives under data: small/ (nested folders), large/, million/ (hard
    links, folders of 2500) with a list of each (one path a line, sorted) and what each holds."""

    def __init__(self, data: Path, scale: float, make_eps: Path, large_mib: tuple[int, int]):
        self.data = data
        self.small_count = max(20, int(20000 * scale))
        self.large_count = max(2, int(200 * scale))
        self.million_count = max(2500, int(1000000 * scale))
        self.large_mib = large_mib
        self.make_eps = make_eps
        self.info: dict[str, dict[str, int]] = {}

    def root(self, name: str) -> Path:
        return self.data / name

    def listing(self, name: str) -> Path:
        return self.data / f"{name}.list"

    def paths(self, name: str) -> list[str]:
        return self.listing(name).read_text().splitlines()

    def make(self, names: set[str]) -> None:
        stamp_file = self.data / "archives.json"
        known = json.loads(stamp_file.read_text()) if stamp_file.exists() else {}
        wanted = {"small": [self.small_count], "large": [self.large_count, *self.large_mib], "million": [self.million_count]}
        for name in ("small", "large", "million"):
            if name not in names:
                continue
            if known.get(name, {}).get("shape") == wanted[name]:
                self.info[name] = known[name]
                continue
            shutil.rmtree(self.root(name), ignore_errors=True)
            start = time.perf_counter()
            info = getattr(self, f"_make_{name}")()
            info["shape"] = wanted[name]
            self.info[name] = known[name] = info
            stamp_file.write_text(json.dumps(known))
            print(f"bench: {name}: {info['files']} files, {info['bytes'] / 1e6:.0f} MB in {time.perf_counter() - start:.1f} s", file=sys.stderr)

    def _write_list(self, name: str, paths: list[str]) -> None:
        self.listing(name).write_text("".join(p + "\n" for p in sorted(paths)))

    def _make_small(self) -> dict[str, int]:
        rng = random.Random(21)
        paths: list[str] = []
        rows = size = 0
        for n in range(self.small_count):
            folder = self.root("small") / f"d{n // 1000:02d}" / f"s{n // 100 % 10}"
            if n % 100 == 0:
                folder.mkdir(parents=True, exist_ok=True)
            data, count = small_file(rng, n)
            path = folder / f"f{n:06d}.eps"
            path.write_bytes(data)
            paths.append(str(path))
            rows += max(1, count)
            size += len(data)
        self._write_list("small", paths)
        return {"files": len(paths), "bytes": size, "rows": rows}

    def _make_large(self) -> dict[str, int]:
        rng = random.Random(24)
        low, high = self.large_mib
        jobs = []
        paths: list[str] = []
        for n in range(self.large_count):
            folder = self.root("large") / f"g{n // 50:02d}"
            folder.mkdir(parents=True, exist_ok=True)
            mib = int(math.exp(rng.uniform(math.log(low), math.log(high + 1))))
            shape = ("hex", "binary-long")[n % 2]
            path = folder / f"l{n:04d}-{shape}-{mib}.eps"
            args = [str(self.make_eps), shape, str(mib), str(path), "--seed", str(n)] + (["--dos"] if n % 4 == 3 else [])
            jobs.append(args)
            paths.append(str(path))
        running: list[subprocess.Popen] = []
        for args in jobs:
            while len(running) >= 4:
                running.pop(0).wait()
            running.append(subprocess.Popen(args))
        for job in running:
            job.wait()
        self._write_list("large", paths)
        # make_eps writes one packet a file.
        return {"files": len(paths), "bytes": sum(os.stat(p).st_size for p in paths), "rows": len(paths)}

    def _make_million(self) -> dict[str, int]:
        # One ext4 inode takes at most 65000 links: 64 sources of the small files' kinds.
        sources = self.root("million") / "sources"
        sources.mkdir(parents=True)
        rng = random.Random(1000000)
        made = []
        for n in range(64):
            data, count = small_file(rng, n)
            path = sources / f"source{n:02d}.eps"
            path.write_bytes(data)
            made.append((str(path), len(data), count))
        paths: list[str] = []
        size = rows = 0
        folder = ""
        for n in range(self.million_count):
            if n % 2500 == 0:
                folder = str(self.root("million") / "links" / f"d{n // 2500:04d}")
                os.makedirs(folder)
            source, length, count = made[n % len(made)]
            name = f"{folder}/p{n:07d}.eps"
            os.link(source, name)
            paths.append(name)
            size += length
            rows += max(1, count)
        self._write_list("million", paths)
        return {"files": len(paths), "bytes": size, "rows": rows}


# ---------------------------------------------------------------------------------------------
# Process figures


def cpu_seconds(pid: int) -> float:
    """User and system time of a running process, from /proc (clock ticks)."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def reset_peak(pid: int) -> None:
    """Sets the process's peak resident memory (VmHWM) to what it holds now."""
    with open(f"/proc/{pid}/clear_refs", "w") as control:
        control.write("5")


def peak_mb(pid: int) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024 / 1e6
    return float("nan")


# A child forked from this process keeps this process's peak as its own through exec, so its
# wait4 figure is at least ours. GNU time forks each command from a small process of its own and
# reports the command's peak alone.
GNU_TIME = Path("/usr/bin/time")


def run_processes(commands: list[list[str]], outputs: list[Path]) -> Result:
    """Runs the commands at once, each writing to its output; their wall time, CPU and the
    largest peak memory."""
    start = time.perf_counter()
    running = []
    peaks: list[Optional[Path]] = []
    for args, out in zip(commands, outputs):
        peak_file = None
        if GNU_TIME.exists():
            handle, name = tempfile.mkstemp(prefix="epsxmp-bench-peak-")
            os.close(handle)
            peak_file = Path(name)
            args = [str(GNU_TIME), "-f", "%M", "-o", str(peak_file), *args]
        peaks.append(peak_file)
        with open(out, "wb") as sink:
            running.append(subprocess.Popen(args, stdout=sink, stderr=subprocess.DEVNULL))
    cpu, peak, statuses = 0.0, 0.0, []
    for process, peak_file in zip(running, peaks):
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        statuses.append(process.returncode)
        cpu += usage.ru_utime + usage.ru_stime
        if peak_file is not None:
            peak = max(peak, int(peak_file.read_text().split()[-1]) * 1024 / 1e6)
            peak_file.unlink()
        else:
            peak = max(peak, usage.ru_maxrss * 1024 / 1e6)
    return {"seconds": time.perf_counter() - start, "cpu": cpu, "client_mb": peak, "status": max(statuses)}


def count_lines(paths: list[Path]) -> int:
    total = 0
    for path in paths:
        with open(path, "rb") as text:
            total += sum(chunk.count(b"\n") for chunk in iter(lambda: text.read(1 << 20), b""))
    return total


def best_of(repeat: int, run: Callable[[], Result]) -> Result:
    results = [run() for _ in range(repeat)]
    return min(results, key=lambda r: r["seconds"])


# ---------------------------------------------------------------------------------------------
# The measurements run in processes of their own, so that each one's memory is its own: the
# benchmark starts itself with --child KIND and reads one JSON result from its standard output.


XPACKET = re.compile(
    rb"<\?xpacket begin=[\"'][^\"']*[\"'] id=[\"']W5M0MpCehiHzreSzNTczkc9d[\"']\?>.*?<\?xpacket end=[\"'][rw][\"']\?>", re.DOTALL
)


def regex_file(path: str) -> list[tuple[str, Optional[int], Optional[int], Optional[int], Optional[str], Optional[str]]]:
    """The hand-written scan: every xpacket wrapper pair of the file, with its digest."""
    try:
        with open(path, "rb") as source:
            data = source.read()
    except OSError as failure:
        return [(path, None, None, None, None, str(failure))]
    rows: list[tuple[str, Optional[int], Optional[int], Optional[int], Optional[str], Optional[str]]]
    rows = [(path, k + 1, m.start(), m.end() - m.start(), hashlib.sha256(m.group()).hexdigest(), None) for k, m in enumerate(XPACKET.finditer(data))]
    return rows or [(path, None, None, None, None, None)]


def child_regex(job: dict) -> Result:
    import multiprocessing

    import pandas as pd

    paths = Path(job["list"]).read_text().splitlines()
    start = time.perf_counter()
    with multiprocessing.Pool(job["n"]) as pool:
        rows = [row for found in pool.imap(regex_file, paths, chunksize=64) for row in found]
        frame = pd.DataFrame(rows, columns=["file", "packet_index", "offset", "length", "sha256", "error"])
        pool.close()
        pool.join()
    seconds = time.perf_counter() - start
    usage = [os.times()[i] for i in range(4)]
    return {"seconds": seconds, "cpu": sum(usage), "rows": len(frame), "client_mb": peak_mb(os.getpid())}


def warm(path: str) -> None:
    """Loads what a scan needs (the library, pandas, the batch entry's first call) before the
    clock: a program pays for it once, not once a batch."""
    import importlib

    import epsxmp

    for name in ("pandas", "dask.dataframe"):
        importlib.import_module(name)

    if hasattr(epsxmp, "scan_many"):
        epsxmp.scan_many([path])
    epsxmp.scan(path)


def child_threads(job: dict) -> Result:
    """epsxmp.scan_many on N of the scanner's threads; where the package has no scan_many yet,
    epsxmp.scan in N Python threads (the "kind" of the result says which)."""
    import epsxmp

    paths = Path(job["list"]).read_text().splitlines()
    n = job["n"]
    warm(paths[0])
    before = sum(os.times()[:2])
    start = time.perf_counter()
    if hasattr(epsxmp, "scan_many"):
        kind = "scan_many"
        rows = len(epsxmp.scan_many(paths, threads=n))
    else:
        from concurrent.futures import ThreadPoolExecutor

        kind = "scan_threads"
        scanner = epsxmp.Scanner()

        def one(path: str) -> int:
            try:
                return max(1, len(scanner.scan(path)))
            except epsxmp.Error:
                return 1

        with ThreadPoolExecutor(n) as pool:
            rows = sum(pool.map(one, paths, chunksize=64))
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "cpu": sum(os.times()[:2]) - before, "rows": rows, "client_mb": peak_mb(os.getpid()), "kind": kind}


def dask_api() -> dict[str, bool]:
    """What this package's Dask scan offers: a root listed on the workers (with scan_manifest
    beside it), and with_bytes."""
    import epsxmp.dask

    return {
        "root": hasattr(epsxmp.dask, "scan_manifest"),
        "with_bytes": "with_bytes" in inspect.signature(epsxmp.dask.scan).parameters,
    }


def dask_frame(source: str, root: str, listing: str, with_bytes: bool):
    """The lazy frame of an archive: its root (listed on the workers), its manifest, or where the
    package lists on the client only, the glob of its files."""
    import epsxmp.dask

    api = dask_api()
    extra = {} if with_bytes or not api["with_bytes"] else {"with_bytes": False}
    if source == "manifest" and api["root"]:
        return getattr(epsxmp.dask, "scan_manifest")(listing, **extra)
    if source == "root" and api["root"]:
        return epsxmp.dask.scan(root, **extra)
    return epsxmp.dask.scan(os.path.join(root, "**", "*.eps"), **extra)


def child_dask(job: dict) -> list[Result]:
    """The Dask runs of one archive on the cluster at job["address"]: each variant's time,
    CPU of every process and peak memory of each, and for "first" the time to the first
    partition's result."""
    import distributed

    results = []
    with distributed.Client(job["address"]) as client:
        workers = sorted(client.run(os.getpid).values())
        pids = [os.getpid(), job["cluster_pid"], *workers]
        client.run(warm, job["probe"])
        for variant in job["variants"]:
            for _ in range(job["repeat"]):
                forgotten(client)
                results.append(dask_run(client, job, variant, pids))
    shutil.rmtree(job["out"], ignore_errors=True)
    return results


def forgotten(client: Any, seconds: float = 120) -> None:
    """Returns once the scheduler holds no task: keys repeat from run to run (they name the
    files and what is asked), and a run must not be answered with the last one's results."""
    deadline = time.monotonic() + seconds
    # A frame's graph holds its futures in reference cycles: they are released when collected.
    gc.collect()
    while held := client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)):
        if time.monotonic() > deadline:
            raise RuntimeError(f"the scheduler still holds {held} tasks of the last run after {seconds} s")
        time.sleep(0.01)


def dask_run(client: Any, job: dict, variant: str, pids: list[int]) -> Result:
    """One run; every future it made is released when it returns. pids: the client, the
    cluster's process, the workers."""
    import distributed

    import epsxmp.dask

    out = Path(job["out"])
    shutil.rmtree(out, ignore_errors=True)
    for pid in pids:
        reset_peak(pid)
    cpu_before = [cpu_seconds(pid) for pid in pids]
    result: Result = {"variant": variant}
    start = time.perf_counter()
    frame = dask_frame(job["source"], job["root"], job["list"], with_bytes=not variant.endswith("nobytes"))
    if variant.startswith("compute"):
        result["rows"] = len(frame.compute())
    elif variant.startswith("jsonl"):
        epsxmp.dask.write_json_lines(frame, out)
        result["rows"] = count_lines(sorted(out.glob("*.jsonl")))
    elif variant.startswith("first"):
        futures = distributed.futures_of(client.persist(frame))
        first = next(iter(distributed.as_completed(futures)))
        result["first"] = time.perf_counter() - start
        first.result()
        distributed.wait(futures)
        result["rows"] = sum(client.gather(client.map(len, futures)))
    result["seconds"] = time.perf_counter() - start
    result["cpu"] = sum(cpu_seconds(pid) - before for pid, before in zip(pids, cpu_before))
    result["client_mb"] = peak_mb(pids[0])
    result["scheduler_mb"] = peak_mb(pids[1])
    result["worker_mb"] = [peak_mb(pid) for pid in pids[2:]]
    return result


def local_cluster(workers: int) -> Any:
    """A LocalCluster of worker processes with one thread each, on 127.0.0.1 only."""
    import distributed

    return distributed.LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        # None would still open the dashboards on every interface.
        dashboard_address="127.0.0.1:0",
        worker_dashboard_address="127.0.0.1:0",
    )


def serve_cluster(workers: int) -> None:
    """local_cluster(workers), its address on standard output, closed when standard input closes."""
    with local_cluster(workers) as cluster:
        print(json.dumps({"address": cluster.scheduler_address}), flush=True)
        sys.stdin.read()


CHILDREN: dict[str, Callable[[dict], Any]] = {"regex": child_regex, "threads": child_threads, "dask": child_dask}


def child(kind: str, job: dict, env: dict[str, str]) -> Any:
    done = subprocess.run(
        [sys.executable, __file__, "--child", kind, json.dumps(job)], stdout=subprocess.PIPE, env=env, check=False
    )
    if done.returncode != 0:
        raise RuntimeError(f"the {kind} run failed ({done.returncode})")
    return json.loads(done.stdout.decode().splitlines()[-1])


# ---------------------------------------------------------------------------------------------
# The run


class Bench:
    def __init__(self, options: argparse.Namespace, archives: Archives, env: dict[str, str]):
        self.options = options
        self.archives = archives
        self.env = env
        self.command = str(options.build / "bin" / "epsxmp")
        self.rows: list[tuple[str, str, int, Result]] = []  # (archive, what, N, result)
        self.mismatches: list[str] = []

    def record(self, archive: str, what: str, n: int, result: Result, files: Optional[int] = None) -> None:
        info = self.archives.info[archive]
        result.setdefault("files", info["files"] if files is None else files)
        result.setdefault("bytes", info["bytes"] if files is None else info["bytes"] * files // info["files"])
        if files is None and "rows" in result and result["rows"] != info["rows"]:
            self.mismatches.append(f"{archive}: {what}, N={n}: {result['rows']} rows, the archive has {info['rows']}")
        self.rows.append((archive, what, n, result))
        print(f"bench: {archive} {what} N={n}: {result['seconds']:.3f} s", file=sys.stderr)

    def run_command(self, archive: str, counts: list[int]) -> None:
        out = self.archives.data / "out.jsonl"
        root, listing = str(self.archives.root(archive)), str(self.archives.listing(archive))
        if archive == "million":
            root = str(self.archives.root(archive) / "links")
        for n in counts:
            for what, operands in (("epsxmp --json -j N -r ROOT", ["-r", root]), ("epsxmp --json -j N --files-from LIST", ["--files-from", listing])):
                args = [self.command, "--json", "-j", str(n), *operands]
                repeat = 1 if archive == "million" else self.options.repeat
                result = best_of(repeat, lambda: run_processes([args], [Path(os.devnull)]))
                # The rows from a run of its own: the timed ones write to /dev/null.
                run_processes([args], [out])
                result["rows"] = count_lines([out])
                self.record(archive, what, n, result)
        out.unlink(missing_ok=True)

    def run_threads(self, archive: str, counts: list[int]) -> None:
        for n in counts:
            result = best_of(self.options.repeat, lambda: child("threads", {"list": str(self.archives.listing(archive)), "n": n}, self.env))
            what = "epsxmp.scan_many(threads=N)" if result["kind"] == "scan_many" else "epsxmp.scan in N Python threads (no scan_many)"
            self.record(archive, what, n, result)

    def run_regex(self, archive: str, counts: list[int]) -> None:
        for n in counts:
            result = best_of(self.options.repeat, lambda: child("regex", {"list": str(self.archives.listing(archive)), "n": n}, self.env))
            self.record(archive, "regex, multiprocessing.Pool(N), DataFrame", n, result)

    def run_exiftool(self, archive: str, counts: list[int]) -> None:
        exiftool = shutil.which("exiftool")
        if not exiftool:
            print("bench: exiftool not found: skipped", file=sys.stderr)
            return
        paths = self.archives.paths(archive)
        # exiftool reads a large file at some 300 MB/s: a fiftieth as many of those.
        wanted = max(2, self.options.exiftool_files // (50 if archive == "large" else 1))
        subset = paths[:: max(1, -(-len(paths) // wanted))]
        folder = Path(tempfile.mkdtemp(dir=self.archives.data))
        for n in counts:
            commands = []
            for k in range(n):
                chunk = folder / f"chunk{k}.list"
                chunk.write_text("".join(p + "\n" for p in subset[k::n]))
                commands.append([exiftool, "-json", "-xmp:all", "-q", "-q", "-@", str(chunk)])
            result = best_of(self.options.repeat, lambda: run_processes(commands, [Path(os.devnull)] * n))
            self.record(archive, f"exiftool -json -xmp:all, N processes ({len(subset)} of the files)", n, result, files=len(subset))
        shutil.rmtree(folder)

    def run_dask(self, archives: list[str], counts: list[int], million: bool) -> None:
        variants = ["compute", "jsonl", "first"]
        api = child_api(self.env)
        if api["with_bytes"]:
            variants.insert(1, "compute-nobytes")
        for n in counts:
            if not archives and not (million and n == max(counts)):
                continue
            with subprocess.Popen(
                [sys.executable, __file__, "--serve-cluster", str(n)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=self.env
            ) as cluster:
                assert cluster.stdout is not None and cluster.stdin is not None
                address = json.loads(cluster.stdout.readline())["address"]
                try:
                    for archive in archives:
                        self._dask_runs(archive, n, address, cluster.pid, variants, "root")
                    if million and n == max(counts):
                        # The million in a client process of its own: its memory is the listing's.
                        whole = ["first", "jsonl-nobytes" if api["with_bytes"] else "jsonl"]
                        self._dask_runs("million", n, address, cluster.pid, whole, "root")
                        if api["root"]:
                            self._dask_runs("million", n, address, cluster.pid, whole, "manifest")
                finally:
                    cluster.stdin.close()
                    cluster.wait()

    def _dask_runs(self, archive: str, n: int, address: str, cluster_pid: int, variants: list[str], source: str) -> None:
        root = self.archives.root(archive) / ("links" if archive == "million" else "")
        job = {
            "address": address,
            "cluster_pid": cluster_pid,
            "variants": variants,
            "repeat": self.options.repeat if archive != "million" else 1,
            "root": str(root),
            "list": str(self.archives.listing(archive)),
            "source": source,
            "probe": self.archives.paths(archive)[0],
            "out": str(self.archives.data / "dask-out"),
        }
        results = child("dask", job, self.env)
        names = {
            "compute": "epsxmp.dask.scan(X).compute()",
            "compute-nobytes": "epsxmp.dask.scan(X, with_bytes=False).compute()",
            "jsonl": "write_json_lines(epsxmp.dask.scan(X))",
            "jsonl-nobytes": "write_json_lines(epsxmp.dask.scan(X, with_bytes=False))",
            "first": "epsxmp.dask.scan(X): first partition",
        }
        for variant in variants:
            best = min((r for r in results if r["variant"] == variant), key=lambda r: r["seconds"])
            source_name = {"root": "ROOT" if child_api(self.env)["root"] else "ROOT/**/*.eps", "manifest": "scan_manifest(LIST)"}[source]
            what = names[variant].replace("epsxmp.dask.scan(X", "epsxmp.dask.scan_manifest(LIST" if source == "manifest" else f"epsxmp.dask.scan({source_name}")
            self.record(archive, what + ", N workers", n, best)

    def table(self) -> str:
        """The results by archive, then by what ran (in the order first run), then by N."""
        archives = ["small", "large", "million"]
        order: dict[str, int] = {}
        for _, what, _, _ in self.rows:
            order.setdefault(what, len(order))
        rows = sorted(self.rows, key=lambda row: (archives.index(row[0]), order[row[1]], row[2]))
        lines = [
            "| archive | what | N | files/s | MB/s | CPU µs/file | client MB | scheduler MB | workers MB | first result s |",
            "|---|---|---|---|---|---|---|---|---|---|",
        ]
        for archive, what, n, r in rows:
            if r.get("status", 0) not in (0, 1):
                what += f" (exit status {r['status']})"
            workers = r.get("worker_mb")
            cells = [
                archive,
                what,
                str(n),
                f"{r['files'] / r['seconds']:.0f}",
                f"{r['bytes'] / r['seconds'] / 1e6:.0f}",
                f"{r['cpu'] / r['files'] * 1e6:.0f}",
                f"{r['client_mb']:.0f}" if "client_mb" in r else "",
                f"{r['scheduler_mb']:.0f}" if "scheduler_mb" in r else "",
                (f"{min(workers):.0f}-{max(workers):.0f}" if len(workers) > 1 else f"{workers[0]:.0f}") if workers else "",
                f"{r['first']:.3f}" if "first" in r else "",
            ]
            lines.append("| " + " | ".join(cells) + " |")
        return "\n".join(lines)

    def find(self, archive: str, what: str, n: int) -> Optional[Result]:
        for a, w, m, r in self.rows:
            if a == archive and w.startswith(what) and m == n:
                return r
        return None

    def goals(self) -> list[str]:
        lines = []

        def rate(r: Result, by: str = "files") -> float:
            return r[by] / r["seconds"]

        def goal(text: str, measured: Optional[float], wanted: float, at_most: bool = False, unit: str = "") -> None:
            if measured is None:
                lines.append(f"- {text}: not measured")
                return
            met = measured <= wanted if at_most else measured >= wanted
            lines.append(f"- {text}: {measured:.2f}{unit} ({'at most' if at_most else 'at least'} {wanted:g}{unit}) {'PASS' if met else 'MISS'}")

        top = max(self.options.counts)
        for n in sorted({top, 1}, reverse=True):
            dask, command = self._compute("small", n), self.find("small", "epsxmp --json -j N -r", n)
            goal(f"small files, {plural(n, 'worker')}: the Dask scan's .compute() over `epsxmp -j {n} -r`'s files/s", rate(dask) / rate(command) if dask and command else None, 0.8)
        dask, regex = self._compute("small", top), self.find("small", "regex", top)
        goal(f"small files, {plural(top, 'worker')}: the Dask scan's .compute() over the regex Pool({top})'s files/s", rate(dask) / rate(regex) if dask and regex else None, 1.0)
        dask, command = self._compute("large", top), self.find("large", "epsxmp --json -j N -r", top)
        goal(f"large files, {plural(top, 'worker')}: the Dask scan's .compute() over `epsxmp -j {top} -r`'s MB/s", rate(dask, "bytes") / rate(command, "bytes") if dask and command else None, 0.8)
        threads = next((w for a, w, m, r in self.rows if w.startswith("epsxmp.scan")), "epsxmp.scan_many")
        one = self.find("small", threads, 1)
        for n in self.options.counts:
            many = self.find("small", threads, n)
            if n > 1:
                goal(f"small files, {threads} on {n} threads over {n} times one thread's files/s", rate(many) / (n * rate(one)) if many and one else None, 0.7)
        first = [r for a, w, m, r in self.rows if a == "million" and "first" in r and "scan(" in w]
        whole = [r for a, w, m, r in self.rows if a == "million" and w.startswith("write_json_lines(epsxmp.dask.scan(")]
        command = self.find("million", "epsxmp --json -j N -r", top)
        count = self.archives.info.get("million", {}).get("files", 0)
        goal(f"{count} paths: seconds from the call of epsxmp.dask.scan(ROOT) to the first result", first[0]["first"] if first else None, 1.0, at_most=True, unit=" s")
        peak = first + whole
        goal(f"{count} paths: the client's peak memory", max(r["client_mb"] for r in peak) if peak else None, 200, at_most=True, unit=" MB")
        goal(f"{count} paths: the scheduler's (the cluster process's) peak memory", max(r["scheduler_mb"] for r in peak) if peak else None, 200, at_most=True, unit=" MB")
        goal(
            f"{count} paths, {plural(top, 'worker')}: the whole Dask scan (JSON Lines on the workers) over `epsxmp -j {top} -r`'s time",
            whole[0]["seconds"] / command["seconds"] if whole and command else None,
            2.0,
            at_most=True,
        )
        return lines

    def _compute(self, archive: str, n: int) -> Optional[Result]:
        for a, w, m, r in self.rows:
            if a == archive and m == n and w.startswith("epsxmp.dask.scan(") and ").compute()" in w and "with_bytes" not in w:
                return r
        return None


_API: Optional[dict[str, bool]] = None


def child_api(env: dict[str, str]) -> dict[str, bool]:
    global _API
    if _API is None:
        _API = child("api", {}, env)
    return _API


CHILDREN["api"] = lambda job: dask_api()


def plural(n: int, noun: str) -> str:
    return f"{n} {noun}" + ("s" if n != 1 else "")


def parse_cpus(text: Optional[str]) -> list[int]:
    allowed = sorted(os.sched_getaffinity(0))
    if not text:
        return allowed[:8]
    cpus: list[int] = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus += range(int(low), int(high or low) + 1)
    return cpus


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "linux")
    parser.add_argument("--quick", action="store_true", help="archives a tenth the size, one repetition")
    parser.add_argument("--smoke", action="store_true", help="tiny archives, N = 2: that every part runs and gives the rows it should")
    parser.add_argument("--keep", action="store_true", help="leave the archives in DATA")
    parser.add_argument("--only", default="", help="comma-separated: command, scan_many, dask, regex, exiftool, million")
    parser.add_argument("--cpus", help="the CPUs to pin the run to (default the first 8 allowed)")
    parser.add_argument("--workers", default="1,2,4,8", help="N: worker processes, threads, -j")
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--exiftool-files", type=int, default=2000, help="exiftool's subset of the small files (a fiftieth as many large ones)")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--serve-cluster", type=int, help=argparse.SUPPRESS)
    options = parser.parse_args()
    sys.path.insert(0, str(options.build / "python"))
    if options.child:
        print(json.dumps(CHILDREN[options.child[0]](json.loads(options.child[1]))))
        return 0
    if options.serve_cluster:
        serve_cluster(options.serve_cluster)
        return 0

    if options.smoke:
        import importlib.util

        missing = [name for name in ("pandas", "distributed") if importlib.util.find_spec(name) is None]
        if missing:
            print(f"bench: no {', '.join(missing)} here: the cluster benchmark cannot run", file=sys.stderr)
            return 77  # skipped
    cpus = parse_cpus(options.cpus)
    os.sched_setaffinity(0, cpus)
    options.counts = [n for n in (int(w) for w in options.workers.split(",")) if n <= len(cpus)]
    scale, large_mib = 1.0, (8, 64)
    if options.quick:
        scale, options.repeat = 0.1, 1
    if options.smoke:
        scale, options.repeat, large_mib, options.exiftool_files = 0.005, 1, (1, 1), 20
        options.counts = [min(2, len(cpus))]
    names = {"command", "scan_many", "dask", "regex", "exiftool", "million"}
    only: set[str] = set(filter(None, options.only.split(","))) or names
    if only - names:
        parser.error(f"--only: unknown {', '.join(sorted(only - names))}")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(options.build / "python"), os.environ.get("PYTHONPATH")])))

    given = os.environ.get("DATA")
    data = Path(given) if given else Path(tempfile.mkdtemp(prefix="epsxmp-cluster-bench."))
    data.mkdir(parents=True, exist_ok=True)
    try:
        archives = Archives(data, scale, options.build / "bin" / "make_eps", large_mib)
        wanted = {"small", "large"} if only - {"million"} else set()
        if "million" in only:
            wanted.add("million")
        archives.make(wanted)
        bench = Bench(options, archives, env)
        sizes = [a for a in ("small", "large") if a in wanted]
        load = os.getloadavg()[0]
        for archive in sizes:
            if "command" in only:
                bench.run_command(archive, options.counts)
            if "scan_many" in only:
                bench.run_threads(archive, options.counts)
            if "regex" in only:
                bench.run_regex(archive, options.counts)
            if "exiftool" in only:
                bench.run_exiftool(archive, options.counts)
        if "million" in only:
            bench.run_command("million", [max(options.counts)])
        if "dask" in only or "million" in only:
            bench.run_dask(sizes if "dask" in only else [], options.counts, "million" in only)
        print(f"CPUs {','.join(map(str, cpus))} of {os.cpu_count()}; load average {load:.1f} at the start, {os.getloadavg()[0]:.1f} at the end")
        for name, info in archives.info.items():
            print(f"- {name}: {info['files']} files, {info['bytes'] / 1e6:.0f} MB, {info['rows']} rows")
        print()
        print(bench.table())
        print()
        print("\n".join(bench.goals()))
        for line in bench.mismatches:
            print(f"MISMATCH {line}")
        return 1 if bench.mismatches else 0
    finally:
        # A folder given as DATA is the caller's to keep.
        if not options.keep and not given:
            shutil.rmtree(data, ignore_errors=True)
        else:
            print(f"bench: the archives stay in {data}", file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
