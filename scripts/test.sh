#!/usr/bin/env bash
# Builds every target and runs every test: Linux natively (the epsxmp command's end-to-end tests
# also under valgrind), Windows under Wine, the Linux build again under ASan, LSan and UBSan,
# the thread test under ThreadSanitizer, and each fuzz target for a bounded time (clang,
# libFuzzer). Exits nonzero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
echo "=== format: the sources against .clang-format"
status=0
scripts/lint.sh format || status=1
jobs=$(nproc)
# The presets build with Ninja; a build tree that another generator made is configured anew.
for preset in linux windows asan tsan fuzz; do
  cache=build/$preset/CMakeCache.txt
  if [ -f "$cache" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$cache"; then
    echo "=== $preset: made by another generator, configured anew for Ninja"
    rm -rf "build/$preset/CMakeCache.txt" "build/$preset/CMakeFiles"
  fi
done
presets=(linux windows asan)
for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
echo "=== tsan: configure and build the thread test"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target hostile_threads_test
echo "=== fuzz: configure and build the fuzz targets"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
for preset in "${presets[@]}"; do
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$jobs" || status=1
done
echo "=== python: the epsxmp package against the command, and on a Dask cluster (pytest)"
PYTHONPATH=build/linux/python EPSXMP_BUILD=build/linux /usr/bin/python3 -m pytest -q -c python/pytest.ini python/tests ||
  status=1
echo "=== tsan: test"
ctest --preset tsan -j "$jobs" -R '^Threads\.' || status=1
echo "=== fuzz: test (a bounded run of each target)"
ctest --preset fuzz || status=1
exit $status
