#!/usr/bin/env bash
# Measures the scan and prints one table: throughput through the module against the I/O floor
# (the same file read through the same host stream with the same buffer, nothing else done) for
# 2, 16 and 64 KiB buffers; instructions per input byte under callgrind; whole-process time and
# peak memory of epsxmp at 64 MiB and 1 GiB; N instances on N threads; and side by side, the
# read-only limit beside epsxmp as it comes (the default buffer) and with --buffer-kib 2, with
# the instructions per byte of both processes; then whole archives: 20,000 small files of 1 to
# 50 KB through epsxmp -r -j N beside reading them with nothing looked at and a regex over
# multiprocessing.Pool(N), and the peak memory of -r and --files-from over a million paths.
#
# Usage: bench/run.sh [--quick] [--keep]
#   --quick  64 MiB files only (no 1 GiB ones), one repetition, fewer thread counts; archives a
#            tenth the size (2,000 small files, 100,000 paths)
#   --keep   leave the generated files (printed at the end) instead of removing them
# Environment: BUILD (build folder, default build/bench), DATA (where the files go, default a
# new folder under TMPDIR or /tmp; about 7 GiB without --quick).
#
# The files are generated on demand by make_eps: EPS shaped like an image tool's, an XMP packet
# near the start, then image data as hex lines of 64 to 80 characters, or binary data with a
# line break every 32 KiB or none, then "%%EOF"; each with and without the DOS EPS header.
#
# The archives are cluster_bench.py's (bench/many_files.py measures them). Whole archives through
# the command, the Python package and the Dask scan side by side: bench/cluster_bench.py.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
keep=0
for argument in "$@"; do
  case $argument in
    --quick) quick=1 ;;
    --keep) keep=1 ;;
    *) echo "usage: bench/run.sh [--quick] [--keep]" >&2; exit 2 ;;
  esac
done

scripts/setup.sh bench
build=${BUILD:-build/bench}
cmake --preset linux -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target epsxmp epsxmp_cli scan_bench scan_once make_eps read_only >/dev/null
bin=$build/bin

data=${DATA:-$(mktemp -d "${TMPDIR:-/tmp}/epsxmp-bench.XXXXXX")}
mkdir -p "$data"
if [ "$keep" = 0 ] && [ -z "${DATA:-}" ]; then
  trap 'rm -rf "$data"' EXIT
fi
: > "$data/sizes.txt"

sizes=(64 1024)
repetitions=3
[ "$quick" = 1 ] && sizes=(64) && repetitions=1
cores=$(nproc)

echo "bench: generating files in $data" >&2
eps_args=()
for mib in "${sizes[@]}"; do
  for shape in hex binary-long binary-none; do
    for dos in "" --dos; do
      name=$shape${dos:+-dos}-$mib
      "$bin/make_eps" "$shape" "$mib" "$data/$name.eps" $dos
      echo "$name $(stat -c %s "$data/$name.eps")" >> "$data/sizes.txt"
      eps_args+=("--eps=$name=$data/$name.eps")
    done
  done
done
thread_args=()
for ((i = 1; i <= cores; i++)); do
  "$bin/make_eps" hex 64 "$data/thread-$i.eps" --seed $((100 + i))
  thread_args+=("--thread-eps=$data/thread-$i.eps")
done
counts=1
for ((n = 2; n < cores; n *= 2)); do counts+=,$n; done
[ "$cores" -gt 1 ] && counts+=,$cores
[ "$quick" = 1 ] && counts=1,$(( cores > 1 ? cores : 1 ))

echo "bench: Google Benchmark (scan, floor, memory, threads)" >&2
"$bin/scan_bench" "${eps_args[@]}" --memory=hex-64 --memory=binary-none-64 --kib=2,16,64 \
  "${thread_args[@]}" --threads="$counts" --thread-kib=2,256 \
  --benchmark_min_time=0.5 --benchmark_repetitions=$repetitions --benchmark_report_aggregates_only=true \
  --benchmark_out="$data/gbench.json" --benchmark_out_format=json >/dev/null

echo "bench: callgrind" >&2
for kib in 2 64; do
  valgrind --tool=callgrind --collect-atstart=no --toggle-collect=VwStreamSection \
    --callgrind-out-file="$data/cg.scan.$kib.out" "$bin/scan_once" "$kib" "$data/hex-64.eps" >/dev/null 2>&1
  valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*FloorOnce*' \
    --callgrind-out-file="$data/cg.floor.$kib.out" "$bin/scan_once" --floor "$kib" "$data/hex-64.eps" >/dev/null 2>&1
done

echo "bench: whole process (hyperfine, /usr/bin/time -v)" >&2
commands=()
for mib in "${sizes[@]}"; do
  for name in hex binary-none-dos; do
    commands+=("$bin/epsxmp --json $data/$name-$mib.eps")
    /usr/bin/time -v "$bin/epsxmp" --json "$data/$name-$mib.eps" >/dev/null 2>"$data/rss.$name-$mib.txt"
  done
done
hyperfine -N --warmup 1 --runs 5 --export-json "$data/hyperfine.json" --output=null "${commands[@]}" >/dev/null

echo "bench: side by side: the read-only limit, epsxmp as it comes and at 2 KiB (hyperfine)" >&2
largest=${sizes[-1]}
side=()
for name in hex binary-long binary-none; do
  file=$data/$name-$largest.eps
  side+=("$bin/read_only $file" "$bin/epsxmp --json $file" "$bin/epsxmp --json --buffer-kib 2 $file")
done
hyperfine -N --warmup 2 --runs $((repetitions * 5)) --export-json "$data/side.json" --output=null "${side[@]}" \
  >/dev/null

echo "bench: callgrind, the whole epsxmp process, as it comes and at 2 KiB" >&2
valgrind --tool=callgrind --callgrind-out-file="$data/cg.process.default.out" \
  "$bin/epsxmp" --json "$data/hex-64.eps" >/dev/null 2>&1
valgrind --tool=callgrind --callgrind-out-file="$data/cg.process.2.out" \
  "$bin/epsxmp" --json --buffer-kib 2 "$data/hex-64.eps" >/dev/null 2>&1

# Many small files, laid out as tools write them: make_eps draws the page (hex or binary image
# data, sizes spread evenly on a log scale from 50 KB to 5 MB), its XMP block is taken out and
# exiftool writes the packet back in its own block. The first ones are also scanned by exiftool
# and exiv2 (the same files for all three).
many=$((quick ? 400 : 2000))
compared=$((quick ? 100 : 200))
echo "bench: $many small files (make_eps, exiftool)" >&2
mkdir -p "$data/small" "$data/compared"
mapfile -t small_kib < <(awk -v n="$many" 'BEGIN { for (i = 0; i < n; i++) printf "%d\n", 49 * 100 ^ (i / (n - 1)) + 0.5 }')
for ((i = 0; i < many; i++)); do
  kib=${small_kib[$i]}
  shape=hex
  [ $((i % 5)) = 4 ] && shape=binary-long
  file=$data/small/$(printf 'f%05d' "$i").eps
  "$bin/make_eps" "$shape" "${kib}K" "$file.in" --seed "$i"
  perl -0pe 's/%begin_xml_code\n.*?%end_xml_code\n//s' "$file.in" > "$file"
  rm "$file.in"
done
exiftool -q -overwrite_original -r -XMP-dc:Title="small file" -XMP-dc:Creator="bench/run.sh" "$data/small"
for ((i = 0; i < compared; i++)); do
  index=$(( i * many / compared ))
  ln -f "$data/small/$(printf 'f%05d' "$index").eps" "$data/compared/"
done
du -sb "$data/small" | cut -f1 > "$data/small.bytes"
echo "$many $compared" > "$data/small.counts"

echo "bench: small files per second (hyperfine)" >&2
small_runs=()
for jobs in 1 4 "$cores"; do
  small_runs+=("$bin/epsxmp -r --json -j $jobs $data/small")
done
small_runs+=("$bin/read_only $(echo "$data"/small/*.eps)")
hyperfine -N --warmup 1 --runs $((repetitions * 3)) --export-json "$data/many.json" --output=null \
  "${small_runs[@]}" >/dev/null
# exiv2 0.27 does not read EPS ("Image type ... is not supported"): its run measures how fast it
# opens and refuses each file, the most it could do, so epsxmp's ratio to it errs low.
hyperfine -N -i --warmup 1 --runs $repetitions --export-json "$data/compared.json" --output=null \
  "$bin/epsxmp -r --json -j 1 $data/compared" \
  "exiftool -q -q -XMP -b -r $data/compared" \
  "exiftool -q -q -fast -XMP -b -r $data/compared" \
  "exiv2 -q -pX $(echo "$data"/compared/*.eps)" >/dev/null

# The archives of the goals: small files of 1 to 50 KB in nested folders, and hard links to a few
# of them, 2,500 to a folder. A run that gives other rows than the archive holds is listed in
# the goals and makes the exit status 1.
echo "bench: archives of small files and of links (many_files.py)" >&2
archive_scale=1
[ "$quick" = 1 ] && archive_scale=0.1
many_status=0
/usr/bin/python3 bench/many_files.py "$data" --build "$build" --scale "$archive_scale" --repeat "$repetitions" \
  || many_status=$?

python3 bench/report.py "$data" hex-64
[ "$keep" = 1 ] && echo "bench: files kept in $data" >&2
exit "$many_status"
