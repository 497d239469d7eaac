#!/usr/bin/env bash
# Installs a build tree into a fresh prefix and uses the install as a host would: the ten-line
# host (host.c) built with CMake's find_package and with pkg-config, and the installed epsxmp
# command. Usage: install_test.sh BUILD_DIR SAMPLE_DIR WORK_DIR
set -euo pipefail
build=$1 samples=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install_test: $*" >&2; exit 1; }
# The ten-line host is the one the README prints.
readme=$here/../../../README.md
if [ -f "$readme" ]; then
  diff <(sed -n '/^```c$/,/^```$/p' "$readme" | sed '1d;$d') "$here/host.c" >/dev/null ||
    fail "the README's ten-line host differs from host.c"
fi
for f in bin/epsxmp lib/libepsxmp.so lib/libbramble.so lib/libthistle.so lib/libjuniper.so \
         include/epsxmp/epsxmp.h include/epsxmp/host.h lib/pkgconfig/epsxmp.pc \
         lib/pkgconfig/epsxmp-refhost.pc lib/cmake/epsxmp/epsxmpConfig.cmake \
         lib/libepsxmp_scanner.so include/epsxmp/scanner.h lib/python3/site-packages/epsxmp/py.typed \
         share/man/man1/epsxmp.1 share/bash-completion/completions/epsxmp; do
  [ -e "$prefix/$f" ] || fail "the install has no $f"
done
# The module imports the host libraries by name and carries no RPATH of its own.
readelf -d "$prefix/lib/libepsxmp.so" | grep -qE 'RPATH|RUNPATH' && fail "the module carries an RPATH"

sample=$samples/two-packets.eps
want=$("$prefix/bin/epsxmp" --json "$sample" | python3 -c '
import json, sys
for line in sys.stdin:
    p = json.loads(line)
    print("packet at %d, %d bytes" % (p["offset"], p["length"]))')
[ -n "$want" ] || fail "the installed epsxmp found no packet in $sample"

# The Python package, from the site-packages of the prefix, with no other path set.
python_sees() {
  env -u EPSXMP_MODULE -u EPSXMP_SCANNER_LIBRARY PYTHONPATH="$1/lib/python3/site-packages" /usr/bin/python3 -c '
import sys, epsxmp
for p in epsxmp.scan(sys.argv[1]):
    print("packet at %d, %d bytes" % (p.offset, p.length))' "$sample"
}
[ "$(python_sees "$prefix")" = "$want" ] || fail "the installed Python package does not give what epsxmp gives"

# CMake: find_package(epsxmp) from the prefix.
cmake -S "$here" -B "$work/cmake-host" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
got=$(env -u LD_LIBRARY_PATH "$work/cmake-host/host" "$sample")
[ "$got" = "$want" ] || fail "CMake host printed '$got', epsxmp says '$want'"
[ "$(cat "$work/cmake-host/module-path.txt")" -ef "$prefix/lib/libepsxmp.so" ] || fail "epsxmp_MODULE is wrong"

# pkg-config, with the prefix moved: the .pc files find it from their own place.
mv "$prefix" "$work/moved"
prefix=$work/moved
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# Run as the README says: the libraries found through the RPATH given at link time.
cc -Wall -Wextra -Werror -o "$work/pc-host" "$here/host.c" $(pkg-config --cflags --libs epsxmp-refhost) \
  -Wl,-rpath,"$(pkg-config --variable=libdir epsxmp-refhost)"
got=$(env -u LD_LIBRARY_PATH "$work/pc-host" "$sample")
[ "$got" = "$want" ] || fail "pkg-config host printed '$got', epsxmp says '$want'"
[ "$(pkg-config --variable=module epsxmp)" -ef "$prefix/lib/libepsxmp.so" ] || fail "the module variable is wrong"
# The installed command still finds its module and libraries beside it after the move.
[ "$("$prefix/bin/epsxmp" --json "$sample" | wc -l)" = 2 ] || fail "the moved epsxmp does not run"
[ "$(python_sees "$prefix")" = "$want" ] || fail "the moved Python package does not give what epsxmp gives"
# Reached through a link, and copied into one folder with the libraries and the module, it finds
# them too.
ln -s "$prefix/bin/epsxmp" "$work/linked-epsxmp"
[ "$(env -u EPSXMP_MODULE "$work/linked-epsxmp" --json "$sample" | wc -l)" = 2 ] || fail "a link to epsxmp does not run"
mkdir "$work/flat"
cp "$prefix/bin/epsxmp" "$prefix"/lib/lib*.so "$work/flat/"
[ "$(env -u EPSXMP_MODULE "$work/flat/epsxmp" --json "$sample" | wc -l)" = 2 ] ||
  fail "epsxmp copied beside its libraries does not run"
# Without its module, it says how to name one.
mv "$prefix/lib/libepsxmp.so" "$work/libepsxmp.so"
message=$(env -u EPSXMP_MODULE "$prefix/bin/epsxmp" "$sample" 2>&1) && fail "epsxmp ran without its module"
case $message in
  *"filter module not found"*"--module PATH or the environment variable EPSXMP_MODULE"*) ;;
  *) fail "without its module epsxmp says: $message" ;;
esac
[ "$(EPSXMP_MODULE=$work/libepsxmp.so "$prefix/bin/epsxmp" --json "$sample" | wc -l)" = 2 ] ||
  fail "EPSXMP_MODULE does not name the module"
echo "install_test: the install serves the CMake host, the pkg-config host, epsxmp and the Python package"
