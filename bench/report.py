#!/usr/bin/env python3
"""Prints the one table of bench/run.sh from the files its steps left in DATA:

  gbench.json         Google Benchmark (scan_bench), median aggregates
  cg.scan.KIB.out     callgrind, one scan of the instruction file (inside VwStreamSection)
  cg.floor.KIB.out    callgrind, one read of it through the host stream (inside FloorOnce)
  hyperfine.json      whole-process runs of epsxmp
  rss.NAME.txt        /usr/bin/time -v of epsxmp on file NAME
  sizes.txt           NAME BYTES per generated file
  side.json           hyperfine: read_only, epsxmp as it comes and at 2 KiB on each large file
  cg.process.default.out, cg.process.2.out
                      callgrind, the whole epsxmp --json process on the instruction file, as it
                      comes and with --buffer-kib 2
  many.json           hyperfine: epsxmp -r -j N over the small files, read_only over them
  compared.json       hyperfine: epsxmp, exiftool and exiv2 over the compared small files
  small.counts        how many small files, how many of them compared; small.bytes their size
  many_files.json     many_files.py: epsxmp -r -j N, read_only in N processes and the regex over
                      multiprocessing.Pool(N) on the archive of small files; the peak memory of
                      -r and --files-from over the archive of links

Usage: report.py DATA INSTRUCTION_FILE_NAME
"""
import json
import os
import re
import sys

MIB = 1 << 20


def sizes(data):
    path = os.path.join(data, "sizes.txt")
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        return {name: int(size) for name, size in (line.split() for line in f if line.strip())}


def gbench(data):
    """name -> bytes per second, of the median aggregate (or the only run)."""
    path = os.path.join(data, "gbench.json")
    if not os.path.exists(path):
        return {}
    rates = {}
    for run in json.load(open(path))["benchmarks"]:
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
            continue
        name = run.get("run_name", run["name"]).replace("/real_time", "")
        rates[name] = run["bytes_per_second"]
    return rates


def callgrind(path):
    """(total Ir, Ir in libepsxmp.so) of one callgrind output: self costs summed by object."""
    total = 0
    module = 0
    objects = {}
    in_module = False
    after_call = False
    cost_at = 1
    with open(path) as f:
        for line in f:
            if line.startswith("positions:"):
                cost_at = len(line.split()) - 1
                continue
            # Object names are compressed: "(id) name" the first time, in ob= or cob=, "(id)" after.
            match = re.match(r"^(c?ob)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
            if match:
                if match.group(3):
                    objects[match.group(2)] = match.group(3)
                if match.group(1) == "ob":
                    in_module = "libepsxmp" in objects.get(match.group(2), "")
                continue
            if line.startswith("calls="):
                after_call = True
                continue
            if line[:1] and line[0] in "0123456789+-*":
                if after_call:  # the inclusive cost of a call, not a cost of this function
                    after_call = False
                    continue
                fields = line.split()
                if len(fields) > cost_at:
                    cost = int(fields[cost_at])
                    total += cost
                    if in_module:
                        module += cost
    return total, module


def rss_kib(path):
    with open(path) as f:
        for line in f:
            if "Maximum resident set size" in line:
                return int(line.split(":")[1])
    return None


def row(*cells, widths):
    return "  ".join(str(c).rjust(w) if i else str(c).ljust(w) for i, (c, w) in enumerate(zip(cells, widths)))


def main():
    data, instruction_file = sys.argv[1], sys.argv[2]
    size = sizes(data)
    rates = gbench(data)
    goals = []
    print()

    # Scan against the I/O floor.
    names = sorted({n.split("/")[1] for n in rates if n.startswith("scan/")},
                   key=lambda n: (size.get(n, 0), n))
    kibs = sorted({int(n.split("/")[2]) for n in rates if n.startswith("scan/")})
    worst: dict[int, tuple[float, str]] = {}
    for title, scan_kind, floor_kind in (("file stream of the reference host", "scan", "floor"),
                               ("bytes already in memory (no file I/O)", "memscan", "memfloor")):
        lines = []
        for name in names:
            for kib in kibs:
                s, f = rates.get(f"{scan_kind}/{name}/{kib}"), rates.get(f"{floor_kind}/{name}/{kib}")
                if s and f:
                    ratio = f / s  # scan time over floor time
                    lines.append(row(name, f"{kib} KiB", f"{s / MIB:.0f}", f"{f / MIB:.0f}", f"{ratio:.2f}",
                                     widths=(20, 7, 11, 12, 11)))
                    if scan_kind == "scan":
                        worst[kib] = max(worst.get(kib, (0, "")), (ratio, name))
        if lines:
            print(f"Scan through the module and the I/O floor, {title}; MiB/s, median of 3")
            print(row("file", "buffer", "scan MiB/s", "floor MiB/s", "scan/floor", widths=(20, 7, 11, 12, 11)))
            print("\n".join(lines))
            print()
    for kib, limit in ((64, 1.3), (2, 2.0)):
        if kib in worst:
            ratio, name = worst[kib]
            goals.append((f"scan / I/O floor at {kib} KiB <= {limit}", f"worst {ratio:.2f} ({name})", ratio <= limit))

    # Instructions per byte.
    lines = []
    for kib in (2, 16, 64):
        scan_path = os.path.join(data, f"cg.scan.{kib}.out")
        floor_path = os.path.join(data, f"cg.floor.{kib}.out")
        if not os.path.exists(scan_path):
            continue
        total, module = callgrind(scan_path)
        floor_total, _ = callgrind(floor_path) if os.path.exists(floor_path) else (0, 0)
        n = size[instruction_file]
        lines.append(row(f"{kib} KiB", f"{total / n:.3f}", f"{module / n:.3f}", f"{(total - module) / n:.3f}",
                         f"{floor_total / n:.3f}", widths=(8, 11, 8, 12, 8)))
        if kib == 2:
            goals.append(("instructions per byte on the hex file <= 1 (module's own)", f"{module / n:.3f} at 2 KiB"
                          f" ({total / n:.3f} with the host stream)", module / n <= 1))
    if lines:
        print(f"Instructions per input byte, callgrind, one scan of {instruction_file}"
              " (module: libepsxmp.so; host stream: the reference host's Read and the C library's copy;"
              " floor: the same file read through that stream alone)")
        print(row("buffer", "scan total", "module", "host stream", "floor", widths=(8, 11, 8, 12, 8)))
        print("\n".join(lines))
        print()

    # Whole process and memory.
    hyper = {}
    path = os.path.join(data, "hyperfine.json")
    if os.path.exists(path):
        for result in json.load(open(path))["results"]:
            name = os.path.basename(result["command"].split()[-1]).removesuffix(".eps")
            hyper[name] = result
    rss = {}
    for entry in sorted(os.listdir(data)):
        match = re.match(r"^rss\.(.*)\.txt$", entry)
        if match:
            rss[match.group(1)] = rss_kib(os.path.join(data, entry))
    if hyper or rss:
        print("Whole process: epsxmp --json FILE > /dev/null (hyperfine mean) and peak RSS (/usr/bin/time -v)")
        print(row("file", "seconds", "MiB/s", "peak RSS KiB", widths=(20, 9, 8, 13)))
        for name in sorted(set(hyper) | set(rss), key=lambda n: (size.get(n, 0), n)):
            h = hyper.get(name)
            seconds = f"{h['mean']:.3f}" if h else "-"
            shown = f"{size[name] / MIB / h['mean']:.0f}" if h else "-"
            print(row(name, seconds, shown, rss.get(name, "-"), widths=(20, 9, 8, 13)))
        print()
        small = [n for n in rss if n.endswith("-64")]
        for name in small:
            large = name[:-3] + "-1024"
            if large in rss:
                difference = rss[large] - rss[name]
                goals.append((f"peak memory the same at 64 MiB and 1 GiB within 1 MiB ({name[:-3]})",
                              f"{rss[name]} KiB and {rss[large]} KiB: {difference:+d} KiB", abs(difference) <= 1024))

    # Scaling, for each buffer size measured: the default 2 KiB refills of the module and the
    # command's 256 KiB.
    def at_kib(kind: str, kib: int) -> dict[int, float]:
        return {int(n.split(":")[1]): r for n, r in rates.items() if n.split("/")[:2] == [kind, str(kib)]}

    for kib in sorted({int(n.split("/")[1]) for n in rates if n.startswith("threads/")}):
        threads = sorted(at_kib("threads", kib).items())
        floors = at_kib("threadfloor", kib)
        one = dict(threads).get(1)
        floor_one = floors.get(1)
        print(f"Scaling: N instances on N threads, each scanning its own 64 MiB hex file, {kib} KiB buffer;"
              " the floor: N threads only reading their files through the stream")
        widths = (4, 8, 11, 16, 12, 16, 14)
        print(row("N", "MiB/s", "per thread", "of N x 1 thread", "floor MiB/s", "floor of N x 1", "of the floor",
                  widths=widths))
        lowest = (9.0, 0)
        for n, rate in threads:
            share = rate / (n * one) if one else 0
            lowest = min(lowest, (share, n))
            floor = floors.get(n)
            print(row(n, f"{rate / MIB:.0f}", f"{rate / n / MIB:.0f}", f"{share:.2f}",
                      f"{floor / MIB:.0f}" if floor else "-",
                      f"{floor / (n * floor_one):.2f}" if floor and floor_one else "-",
                      f"{rate / floor:.2f}" if floor else "-", widths=widths))
        print()
        goals.append((f"N threads >= 0.8 x N times one thread's throughput ({kib} KiB)",
                      f"lowest {lowest[0]:.2f} (N = {lowest[1]})", lowest[0] >= 0.8))

        shares = [(rate / floors[n], n) for n, rate in threads if n in floors]
        if shares:
            share, n = min(shares)
            goals.append((f"N files on N threads >= 0.9 x N threads only reading ({kib} KiB)",
                          f"lowest {share:.2f} (N = {n})", share >= 0.9))

    side_by_side(data, size, instruction_file, goals)
    many_files(data, goals)
    archives(data, goals)

    if goals:
        print("Goals")
        for goal, figure, met in goals:
            print(f"  {'met    ' if met else 'NOT MET'}  {goal}: {figure}")
        print()


def hyperfine_means(path):
    """command -> mean seconds."""
    if not os.path.exists(path):
        return {}
    return {r["command"]: r["mean"] for r in json.load(open(path))["results"]}


# Goals of one thread, whole process, against the read-only limit: epsxmp as it comes (by file
# kind) and with --buffer-kib 2 (any file).
DEFAULT_SHARE = {"hex": 0.85, "binary-long": 0.7, "binary-none": 0.7}
SMALL_BUFFER_SHARE = 0.75


def side_by_side(data, size, instruction_file, goals):
    means = hyperfine_means(os.path.join(data, "side.json"))
    if means:
        print("One thread, whole process, side by side: the read-only limit (read_only: 64 KiB read() calls,"
              " nothing looked at), epsxmp --json as it comes and with --buffer-kib 2; MiB/s (hyperfine mean),"
              " share of the limit")
        widths = (20, 10, 17, 15)
        print(row("file", "read-only", "epsxmp (default)", "epsxmp 2 KiB", widths=widths))
        files: dict[str, dict[str, float]] = {}
        for command, seconds in means.items():
            path = command.split()[-1]
            name = os.path.basename(path).removesuffix(".eps")
            kind = "read" if "read_only" in command else ("2" if "--buffer-kib 2" in command else "default")
            files.setdefault(name, {})[kind] = size[name] / MIB / seconds
        for name, rate in sorted(files.items()):
            limit = rate.get("read")
            cells = [f"{limit:.0f}" if limit else "-"]
            for kind in ("default", "2"):
                r = rate.get(kind)
                cells.append(f"{r:.0f} ({r / limit:.2f})" if r and limit else "-")
                if not (r and limit):
                    continue
                shape = re.sub(r"-\d+$", "", name)
                if kind == "default" and shape in DEFAULT_SHARE:
                    goals.append((f"epsxmp --json as it comes >= {DEFAULT_SHARE[shape]} of the read-only limit ({name})",
                                  f"{r / limit:.2f}", r / limit >= DEFAULT_SHARE[shape]))
                if kind == "2":
                    goals.append((f"--buffer-kib 2 >= {SMALL_BUFFER_SHARE} of the read-only limit ({name})",
                                  f"{r / limit:.2f}", r / limit >= SMALL_BUFFER_SHARE))
            print(row(name, *cells, widths=widths))
        print()
    lines = []
    for label in ("default", "2"):
        path = os.path.join(data, f"cg.process.{label}.out")
        if os.path.exists(path):
            total, module = callgrind(path)
            n = size[instruction_file]
            lines.append(row("as it comes" if label == "default" else "2 KiB", f"{total / n:.3f}", f"{module / n:.3f}",
                             widths=(12, 14, 8)))
            if label == "default":
                goals.append(("whole epsxmp --json process as it comes <= 0.5 instructions per byte",
                              f"{total / n:.3f}", total / n <= 0.5))
    if lines:
        print(f"Instructions per input byte of the whole epsxmp --json process on {instruction_file} (callgrind)")
        print(row("buffer", "whole process", "module", widths=(12, 14, 8)))
        print("\n".join(lines))
        print()


def many_files(data, goals):
    counts_path = os.path.join(data, "small.counts")
    if not os.path.exists(counts_path):
        return
    many, compared = (int(v) for v in open(counts_path).read().split())
    total = int(open(os.path.join(data, "small.bytes")).read())
    means = hyperfine_means(os.path.join(data, "many.json"))
    if means:
        print(f"Many small files: {many} files of 50 KB to 5 MB ({total / MIB:.0f} MiB), files per second"
              " (hyperfine mean)")
        for command, seconds in means.items():
            label = "read_only (64 KiB read() calls)" if "read_only" in command else " ".join(command.split()[1:-1])
            print(f"  {label:40s} {many / seconds:8.0f} files/s  {total / MIB / seconds:7.0f} MiB/s")
        print()
    means = hyperfine_means(os.path.join(data, "compared.json"))
    if means:
        rates = {}
        for command, seconds in means.items():
            tool = os.path.basename(command.split()[0]) + (" -fast" if " -fast " in command else "")
            rates[tool] = compared / seconds
        print(f"The same {compared} small files: files per second, one process each, one thread (exiv2 0.27 does"
              " not read EPS: its rate is that of opening and refusing each file, the most it could do)")
        for tool, rate in rates.items():
            print(f"  {tool:15s} {rate:8.0f} files/s")
        print()
        ours = rates.get("epsxmp")
        for tool, times in (("exiftool", 50), ("exiftool -fast", 50), ("exiv2", 10)):
            if ours and tool in rates:
                goals.append((f"small files >= {times} x {tool}'s files per second", f"{ours / rates[tool]:.1f} x",
                              ours / rates[tool] >= times))


# Goals of the archives: -j 1 against one process only reading the same files; -j N against N
# times -j 1 (up to 8) and against the regex Pool(N); the peak memory of a walk over a million.
ONE_JOB_SHARE = 0.8
SCALING_SHARE = 0.8
WALK_PEAK_MB = 32
WALK_GOAL_FILES = 1_000_000


def archives(data, goals):
    path = os.path.join(data, "many_files.json")
    if not os.path.exists(path):
        return
    figures = json.load(open(path))
    small, links = figures["archives"]["small"], figures["archives"]["million"]
    runs = figures["small"]

    def rate(result):
        return small["files"] / result["seconds"]

    print(f"An archive of small files: {small['files']} files of 1 to 50 KB ({small['bytes'] / MIB:.0f} MiB, 100 to a folder),"
          f" from the page cache; files per second, best of {figures['repeat']}. read_only: the same files read"
          " with nothing looked at, split over N processes; regex: a hand-written regex over each file read whole,"
          " in multiprocessing.Pool(N), into a DataFrame (timed from the pool's start, after Python and pandas load)")
    widths = (3, 23, 12, 20, 18, 14, 13)
    print(row("N", "epsxmp -r --json -j N", "of N x -j 1", "read_only, N procs", "epsxmp/read_only", "regex Pool(N)",
              "epsxmp/regex", widths=widths))
    one = next((r for r in runs if r["n"] == 1), None)
    scaling, against_regex = [], []
    for r in runs:
        n, ours, reading = r["n"], rate(r["command"]), rate(r["reading"])
        share = ours / (n * rate(one["command"])) if one else None
        regex = rate(r["regex"]) if "regex" in r else None
        if share is not None and 1 < n <= 8:
            scaling.append((share, n))
        if regex:
            against_regex.append((ours / regex, n))
        print(row(n, f"{ours:.0f}", f"{share:.2f}" if share is not None else "-", f"{reading:.0f}",
                  f"{ours / reading:.2f}", f"{regex:.0f}" if regex else "-", f"{ours / regex:.2f}" if regex else "-",
                  widths=widths))
    print()
    if one:
        share = rate(one["command"]) / rate(one["reading"])
        goals.append((f"small files: epsxmp -r --json -j 1 >= {ONE_JOB_SHARE} of one process only reading them",
                      f"{share:.2f}", share >= ONE_JOB_SHARE))
    if scaling:
        share, n = min(scaling)
        goals.append((f"small files: -j N >= {SCALING_SHARE} x N times -j 1, N up to 8",
                      f"lowest {share:.2f} (N = {n})", share >= SCALING_SHARE))
    if against_regex:
        ratio, n = min(against_regex)
        goals.append(("small files: -j N ahead of the regex over multiprocessing.Pool(N)",
                      f"worst {ratio:.2f} x (N = {n})", ratio > 1))

    walks = figures["million"]
    if walks:
        print(f"A walk over {links['files']} paths: hard links to 64 small files, 2,500 to a folder; epsxmp --json"
              f" -j {walks[0]['n']} into /dev/null, one run; peak resident memory from GNU time")
        walk_widths = (18, 9, 8, 15)
        print(row("epsxmp", "files/s", "seconds", "peak memory MB", widths=walk_widths))
        for walk in walks:
            print(row(walk["what"], f"{links['files'] / walk['seconds']:.0f}", f"{walk['seconds']:.2f}",
                      f"{walk['client_mb']:.1f}", widths=walk_widths))
        print()
        scale = "" if links["files"] >= WALK_GOAL_FILES else f"; {links['files']} paths in this run"
        for walk in walks:
            goals.append((f"{walk['what'].split()[0]} over {WALK_GOAL_FILES} files: peak memory < {WALK_PEAK_MB} MB",
                          f"{walk['client_mb']:.1f} MB{scale}", walk["client_mb"] < WALK_PEAK_MB))
    mismatches = figures["mismatches"]
    goals.append(("every run over the archives gives the rows the generator wrote",
                  "; ".join(mismatches) if mismatches else "all", not mismatches))


if __name__ == "__main__":
    main()
