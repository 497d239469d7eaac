#!/usr/bin/env bash
# Runs the suites that touch signals, terminals, threads and clusters many times in a row, to
# show that their verdict does not hang on the machine's speed or load: the command on a
# pseudo-terminal (epsxmp_cli_terminal), its signals and files (epsxmp_cli_safety), the thread
# tests (Threads.*), the Python package's threads and closes (python/tests/test_scan.py), the
# scan on a Dask cluster (python/tests/test_dask.py) and the README's cluster session
# (python/tests/test_readme.py).
#
# Usage: scripts/stress.sh [-n RUNS] [--two-cores] [--preset PRESET]...
#   -n RUNS       runs in a row (default 20)
#   --two-cores   every run pinned to cores 0 and 1 (taskset) beside two busy loops there
#                 (stress-ng when installed, else shell loops)
#   --preset P    the build tree's preset (default linux; asan, and windows for the suites that
#                 run under Wine, also work); repeat for several; the Dask test runs with linux
# Builds nothing: build the presets first. Each run's output is in build/stress-logs/; prints a
# line per run and at the end "N of N runs green"; exits nonzero when any run failed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
runs=20
pin=()
presets=()
while [ $# -gt 0 ]; do
  case $1 in
    -n) runs=$2; shift 2 ;;
    --two-cores) pin=(taskset -c 0,1); shift ;;
    --preset) presets+=("$2"); shift 2 ;;
    *) echo "usage: $0 [-n RUNS] [--two-cores] [--preset PRESET]..." >&2; exit 2 ;;
  esac
done
[ ${#presets[@]} -gt 0 ] || presets=(linux)
for preset in "${presets[@]}"; do
  [ -f "build/$preset/CTestTestfile.cmake" ] || { echo "stress: build/$preset is not built" >&2; exit 2; }
done
suites='^(epsxmp_cli_terminal|epsxmp_cli_safety|Threads\..*)$'
logs=build/stress-logs
mkdir -p "$logs"
rm -f "$logs"/run*.log

load=()
stop_load() {
  [ ${#load[@]} -gt 0 ] && kill "${load[@]}" 2>/dev/null
  load=()
}
trap stop_load EXIT
trap 'exit 130' INT TERM
if [ ${#pin[@]} -gt 0 ]; then
  if command -v stress-ng >/dev/null; then
    taskset -c 0,1 stress-ng --quiet --cpu 2 >/dev/null 2>&1 &
    load+=($!)
  else
    for _ in 1 2; do
      taskset -c 0,1 bash -c 'while :; do :; done' &
      load+=($!)
    done
  fi
  echo "stress: $runs runs on cores 0 and 1 beside ${#load[@]} busy process(es) (logs: $logs/)"
else
  echo "stress: $runs runs on all $(nproc) cores (logs: $logs/)"
fi

green=0
for run in $(seq 1 "$runs"); do
  log=$logs/run$run.log
  start=$SECONDS
  failed=()
  for preset in "${presets[@]}"; do
    part=$log.$preset
    if ! "${pin[@]}" ctest --preset "$preset" -R "$suites" --output-on-failure >"$part" 2>&1; then
      # ctest names the failed tests after "The following tests FAILED:"; none named: ctest failed
      mapfile -t names < <(sed -n '/^The following tests FAILED:/,$p' "$part" |
        sed -nE 's/^[[:space:]]*[0-9]+ - ([^ ]+).*$/\1/p')
      [ ${#names[@]} -gt 0 ] || names=(ctest)
      failed+=("${names[@]/#/$preset:}")
    fi
    cat "$part" >>"$log"
    rm -f "$part"
  done
  if [ -f python/tests/test_dask.py ]; then
    part=$log.python
    if ! PYTHONPATH=build/linux/python EPSXMP_BUILD=build/linux "${pin[@]}" /usr/bin/python3 -m pytest -q \
      -c python/pytest.ini python/tests/test_scan.py python/tests/test_dask.py python/tests/test_readme.py >"$part" 2>&1; then
      mapfile -t names < <(grep -E '^(FAILED|ERROR) ' "$part" | sed -E 's/^(FAILED|ERROR) ([^ ]+).*/\2/')
      [ ${#names[@]} -gt 0 ] || names=(pytest)
      failed+=("${names[@]}")
    fi
    cat "$part" >>"$log"
    rm -f "$part"
  fi
  if [ ${#failed[@]} -eq 0 ]; then
    green=$((green + 1))
    echo "run $run of $runs: green ($((SECONDS - start)) s)"
  else
    echo "run $run of $runs: FAILED ${failed[*]} ($((SECONDS - start)) s; log: $log)"
  fi
done
stop_load
echo "$green of $runs runs green"
[ "$green" -eq "$runs" ]
