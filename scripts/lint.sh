#!/usr/bin/env bash
# Checks the sources against the repository's lint settings; exits nonzero on any finding.
#   scripts/lint.sh          all three below
#   scripts/lint.sh format   clang-format over every C and C++ source (.clang-format)
#   scripts/lint.sh tidy     clang-tidy over every C and C++ unit of the Linux build (.clang-tidy)
#   scripts/lint.sh python   pyflakes and mypy (python/mypy.ini) over every Python file
# Each of format, tidy and python is a stage of scripts/test.sh. tidy configures build/linux and
# build/windows (BUILD and WINDOWS_BUILD name others) for their compile databases and runs JOBS
# clang-tidy at once (default: the cores).
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
case $what in
  all | format | tidy | python) ;;
  *)
    echo "usage: scripts/lint.sh [all|format|tidy|python]" >&2
    exit 2
    ;;
esac
build=${BUILD:-build/linux}
windows_build=${WINDOWS_BUILD:-build/windows}
jobs=${JOBS:-$(nproc)}
status=0

lint_format() {
  local sources
  mapfile -t sources < <(git ls-files '*.c' '*.h' '*.cpp' '*.hpp')
  if ! clang-format --dry-run --Werror "${sources[@]}"; then
    echo "lint: clang-format would change the files above (run clang-format -i)" >&2
    return 1
  fi
}

# The units are those of the Linux compile database, each folder's: the module, the reference
# host, the tests, the fuzz targets and the benchmarks; and the Windows-only ones (*_win32.cpp,
# dll_main.cpp) from the windows preset's, parsed by clang for mingw-w64 with the C++ headers of
# the mingw-w64 g++ that builds them. Headers are checked through the units that include them
# (.clang-tidy's header filter names every folder).
lint_tidy() {
  # Configured every time, so that the databases list every unit of the tree as it is now.
  cmake --preset linux -B "$build" >/dev/null
  cmake --preset windows -B "$windows_build" >/dev/null
  local root found=0 log
  root=$(pwd | sed 's/[][\.*^$+?(){}|]/\\&/g')
  log=$(mktemp)
  # The product's units get every check. The tests', fuzz targets' and benchmarks' units go
  # without the path-sensitive analyzer, which spends two thirds of their time in the test
  # frameworks' macros, and without the check of string concatenations, which their fixtures
  # build on purpose for clarity; the fault shim defines libc's functions under its own
  # parameter names.
  local product="^$root/(module|refhost)/(?!tests/)[^/]+/[^/]+\$"
  local tests="^$root/((tests|fuzz|bench)/|(module|refhost)/([^/]+/)?tests/)(?!io_fault_shim\\.c\$)"
  local test_checks='-clang-analyzer-*,-performance-inefficient-string-concatenation'
  run-clang-tidy -quiet -p "$build" -j "$jobs" "$product" >>"$log" 2>&1 || found=1
  run-clang-tidy -quiet -p "$build" -j "$jobs" -checks="$test_checks" "$tests" >>"$log" 2>&1 || found=1
  run-clang-tidy -quiet -p "$build" -j 1 \
    -checks="$test_checks,-readability-inconsistent-declaration-parameter-name" \
    "^$root/refhost/tests/io_fault_shim\\.c\$" >>"$log" 2>&1 || found=1
  local mingw_cxx mingw_args=(-extra-arg=--target=x86_64-w64-mingw32) dir
  mingw_cxx=$(grep -m 1 -o '"command": "[^ "]*g++[^ "]*' "$windows_build/compile_commands.json" | sed 's/.*"//')
  while read -r dir; do
    mingw_args+=("-extra-arg=-isystem$dir")
  done < <("$mingw_cxx" -x c++ -E -v - </dev/null 2>&1 | sed -n '/^#include <...>/,/^End of search list/p' | grep '/c++')
  run-clang-tidy -quiet -p "$windows_build" -j "$jobs" "${mingw_args[@]}" \
    "^$root/(module|refhost)/[^/]+/([^/]+_win32|dll_main)\.cpp\$" >>"$log" 2>&1 || found=1
  # The installed package's ten-line host, built by the install test against the installed
  # header, is checked against the tree's.
  clang-tidy --quiet --checks="$test_checks" refhost/tests/install/host.c -- -std=c11 -Iinclude \
    >>"$log" 2>&1 || found=1
  # run-clang-tidy prints each command it runs, and has clang-tidy colour its findings; a
  # header's finding comes once from each unit that includes it.
  local findings
  findings=$(sed -E 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '(warning|error):' | sed "s|^$(pwd)/||" | sort -u || true)
  if [ -n "$findings" ]; then
    printf '%s\n' "$findings"
    found=1
  elif [ "$found" -ne 0 ]; then
    cat "$log"
  fi
  rm -f "$log"
  if [ "$found" -ne 0 ]; then
    echo "lint: clang-tidy reported the findings above ($(grep -c . <<<"$findings"))" >&2
  fi
  return "$found"
}

lint_python() {
  local files found=0
  mapfile -t files < <(git ls-files '*.py')
  if ! /usr/bin/python3 -m pyflakes "${files[@]}"; then
    echo "lint: pyflakes reported the findings above" >&2
    found=1
  fi
  if ! /usr/bin/python3 -m mypy --config-file python/mypy.ini "${files[@]}"; then
    echo "lint: mypy reported the findings above" >&2
    found=1
  fi
  return "$found"
}

for step in format tidy python; do
  if [ "$what" = all ] || [ "$what" = "$step" ]; then
    "lint_$step" || status=1
  fi
done
exit $status
