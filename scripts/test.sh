#!/usr/bin/env bash
# Builds every target and runs every test: Linux natively (the epsxmp command's end-to-end tests
# also under valgrind), Windows under Wine, the Linux build again under ASan, LSan and UBSan,
# the thread test under ThreadSanitizer, and each fuzz target for a bounded time (clang,
# libFuzzer). Exits nonzero when anything fails.
#
# Each stage writes its whole output to build/test-logs/STAGE.log; the terminal gets a line per
# stage, each failed test as it fails, a line at least every 30 seconds while a stage runs, and
# at the end one line per stage (passed, failed, skipped) and "N passed, N failed" over all the
# tests, with the failed ones named.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
scripts/setup.sh test || exit 1
logs=build/test-logs
mkdir -p "$logs"
rm -f "$logs"/*.log
jobs=$(nproc)
passed=0
failed=0
summary=()   # one line per stage
failures=()  # every failed test, as STAGE: NAME

# Runs a stage's command with its output in the stage's log. Meanwhile prints the log's lines
# that match the pattern (failures, as they come) and, after 30 quiet seconds, how far it got.
# Leaves the status in $status and the log's name in $log.
run_logged() {
  local stage=$1 pattern=$2
  shift 2
  log=$logs/$stage.log
  echo "=== $stage: $* (log: $log)"
  "$@" >"$log" 2>&1 &
  local pid=$! seen=0 start=$SECONDS said=$SECONDS lines
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    lines=$(wc -l <"$log")
    if [ "$lines" -gt "$seen" ]; then
      if sed -n "$((seen + 1)),${lines}p" "$log" | grep -E -- "$pattern" | sed 's/^/    /' | grep .; then
        said=$SECONDS
      fi
      seen=$lines
    fi
    if [ $((SECONDS - said)) -ge 30 ]; then
      echo "    ... $stage: running for $((SECONDS - start)) s; last: $(tail -n 1 "$log" | cut -c1-120)"
      said=$SECONDS
    fi
  done
  wait "$pid"
  status=$?
}

stage_line() {
  summary+=("$(printf '%-22s %s' "$1:" "$2")")
}

# A stage of one check (a lint, a build): passed or failed as a whole. The lines of its log that
# match $show (default: errors and failed build steps) are shown as they come.
check_stage() {
  local stage=$1
  shift
  run_logged "$stage" "${show:-(error:|^FAILED:)}" "$@"
  if [ "$status" -eq 0 ]; then
    stage_line "$stage" "passed"
    return 0
  fi
  stage_line "$stage" "failed (exit $status; see $log)"
  failures+=("$stage")
  failed=$((failed + 1))
  return 1
}

# A stage whose tests failed: each failed test (one name a line) among the failures, and the
# stage's line naming them.
stage_failed() {
  local stage=$1 counted=$2 names=$3 name
  while IFS= read -r name; do
    [ -n "$name" ] && failures+=("$stage: $name")
  done <<<"$names"
  stage_line "$stage" "failed ($counted: $(tr '\n' ',' <<<"$names" | sed 's/,$//; s/,/, /g'))"
}


# A ctest stage: counts from ctest's own summary, the failed tests by name.
ctest_stage() {
  local stage=$1
  shift
  run_logged "$stage" 'Test +#[0-9]+: .*(\*\*\*|Failed|Timeout|Exception)' ctest "$@"
  local counts total bad names
  counts=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$counts" ]; then
    stage_line "$stage" "failed (no test summary, exit $status; see $log)"
    failures+=("$stage: ctest itself")
    failed=$((failed + 1))
    return
  fi
  bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$counts")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$counts")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  if [ "$bad" -eq 0 ] && [ "$status" -eq 0 ]; then
    stage_line "$stage" "passed ($total tests)"
    return
  fi
  stage_failed "$stage" "$bad of $total" \
    "$(sed -n '/^The following tests FAILED:/,$p' "$log" | sed -nE 's/^[[:space:]]*[0-9]+ - (.*)$/\1/p')"
}

# The pytest stage: counts from pytest's last line, the failed tests from its summary.
pytest_stage() {
  local stage=$1
  shift
  run_logged "$stage" '^(FAILED|ERROR) ' "$@"
  local last count bad=0 good=0 skipped=0 names
  last=$(grep -E '[0-9]+ (passed|failed|error)' "$log" | tail -n 1)
  for count in passed failed errors error skipped; do
    local n
    n=$(grep -oE "[0-9]+ $count\b" <<<"$last" | grep -oE '^[0-9]+' || true)
    n=${n:-0}
    case $count in
      passed) good=$n ;;
      skipped) skipped=$n ;;
      *) bad=$((bad + n)) ;;
    esac
  done
  if [ -z "$last" ]; then
    stage_line "$stage" "failed (no test summary, exit $status; see $log)"
    failures+=("$stage: pytest itself")
    failed=$((failed + 1))
    return
  fi
  passed=$((passed + good))
  failed=$((failed + bad))
  if [ "$bad" -eq 0 ] && [ "$status" -eq 0 ]; then
    stage_line "$stage" "passed ($good tests, $skipped skipped)"
    return
  fi
  stage_failed "$stage" "$bad of $((good + bad))" \
    "$(grep -E '^(FAILED|ERROR) ' "$log" | sed -E 's/^(FAILED|ERROR) ([^ ]+).*/\2/')"
}

# The presets build with Ninja; a build tree that another generator made is configured anew.
for preset in linux windows asan tsan fuzz; do
  cache=build/$preset/CMakeCache.txt
  if [ -f "$cache" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$cache"; then
    echo "=== $preset: made by another generator, configured anew for Ninja"
    rm -rf "build/$preset/CMakeCache.txt" "build/$preset/CMakeFiles"
  fi
done
# Lint: formatting, clang-tidy over the Linux build's units (configured, not built) and the
# Python checkers; each fails on any finding.
check_stage format scripts/lint.sh format
show='(warning|error): |^lint: ' check_stage tidy scripts/lint.sh tidy
show='\.py:[0-9]+:|^lint: ' check_stage python-lint scripts/lint.sh python
declare -A built
for preset in linux windows asan; do
  check_stage "$preset-build" bash -c "cmake --preset $preset && cmake --build --preset $preset -j $jobs" &&
    built[$preset]=1
done
check_stage tsan-build bash -c "cmake --preset tsan && cmake --build --preset tsan -j $jobs --target hostile_threads_test" &&
  built[tsan]=1
check_stage fuzz-build bash -c "cmake --preset fuzz && cmake --build --preset fuzz -j $jobs" && built[fuzz]=1
for preset in linux windows asan; do
  if [ -n "${built[$preset]:-}" ]; then
    ctest_stage "$preset-tests" --preset "$preset" -j "$jobs"
  else
    stage_line "$preset-tests" "skipped (the build failed)"
  fi
done
if [ -n "${built[linux]:-}" ]; then
  pytest_stage python env PYTHONPATH=build/linux/python EPSXMP_BUILD=build/linux \
    /usr/bin/python3 -m pytest -q -c python/pytest.ini python/tests
else
  stage_line python "skipped (the linux build failed)"
fi
if [ -n "${built[tsan]:-}" ]; then
  ctest_stage tsan-tests --preset tsan -j "$jobs" -R '^Threads\.'
else
  stage_line tsan-tests "skipped (the build failed)"
fi
if [ -n "${built[fuzz]:-}" ]; then
  ctest_stage fuzz-tests --preset fuzz
else
  stage_line fuzz-tests "skipped (the build failed)"
fi

echo "=== summary (whole logs in $logs/)"
printf '%s\n' "${summary[@]}"
if [ ${#failures[@]} -gt 0 ]; then
  echo "failed:"
  printf '  %s\n' "${failures[@]}"
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
