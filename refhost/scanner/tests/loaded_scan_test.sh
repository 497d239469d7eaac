#!/usr/bin/env bash
# Installs the Windows build into a fresh prefix and loads the installed epsxmp_scanner.dll at
# run time from a program in another folder (tests/loaded_scan.c), as a binding does: it must
# find the host libraries and the module beside itself and report the packets that the
# installed epsxmp.exe reports. Usage: loaded_scan_test.sh BUILD_DIR LOADER SAMPLE WORK_DIR
set -euo pipefail
build=$1 loader=$2 sample=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
run=$here/../../../cmake/wine-run.sh
rm -rf "$work"
mkdir -p "$work/elsewhere"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cp "$loader" "$work/elsewhere/"
[ -e "$work/prefix/lib/libepsxmp_scanner.dll.a" ] || { echo "loaded_scan_test: no import library installed" >&2; exit 1; }
got=$(cd "$work/elsewhere" && "$run" ./"$(basename "$loader")" "$work/prefix/bin/epsxmp_scanner.dll" "$sample" | tr -d '\r')
want=$("$run" "$work/prefix/bin/epsxmp.exe" --json --properties "$sample" | tr -d '\r' | /usr/bin/python3 -c '
import json, sys
for line in sys.stdin:
    p = json.loads(line)
    print("packet at %d, %d bytes, %d properties" % (p["offset"], p["length"], len(p["properties"])))')
if [ -z "$want" ] || [ "$got" != "$want" ]; then
  printf 'loaded_scan_test: the loaded library reported\n%s\nthe installed command\n%s\n' "$got" "$want" >&2
  exit 1
fi
echo "$got"
