#!/usr/bin/env bash
# Runs the epsxmp command of the Linux build from the caller's working directory, building first
# when there is no build yet or a source changed since the last one: the module, the command and
# everything else an install holds (its manual page, the scanning library, the Python package in
# build/linux/python), so that `cmake --install build/linux` and the Python package work after it.
# Arguments go to epsxmp; without any it scans the bundled two-packet sample:
#   scripts/run.sh --properties samples/plain.eps      ../scripts/run.sh drawing.eps
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/linux
program=$build/bin/epsxmp
stamp=$build/run.stamp
# Changed since the last build: any file of the tree but the build trees and git's own.
changed() {
  [ -n "$(find "$root" \( -path "$root/build" -o -path "$root/.git" \) -prune -o -type f -newer "$stamp" \
    -print -quit)" ]
}
if [ ! -x "$program" ] || [ ! -e "$stamp" ] || changed; then
  "$root/scripts/setup.sh" run
  mkdir -p "$build"
  touch "$stamp.next"  # a source saved during the build counts as changed next time
  (
    cd "$root"
    [ -f "$build/CMakeCache.txt" ] || cmake --preset linux >/dev/null
    cmake --build --preset linux --target epsxmp_install_parts >/dev/null
  )
  mv "$stamp.next" "$stamp"
fi
if [ $# -eq 0 ]; then
  set -- "$(realpath --relative-to=. "$root/samples/two-packets.eps")"
fi
exec "$program" "$@"
