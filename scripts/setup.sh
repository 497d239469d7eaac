#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
# Usage: scripts/setup.sh [run|test|bench]   (run: what building and running the command and
# installing the Python package with pip need;
# bench: the test packages and what bench/run.sh measures with)
# test and bench also fetch the Debian source packages of Exempi and expat, from which the
# Windows build makes its XMP parser (scripts/fetch-xmp-source.sh).
set -euo pipefail
what=${1:-test}
packages=(cmake ninja-build g++ make pkg-config python3 googletest libexempi-dev libexpat1-dev
          python3-pip python3-venv python3-setuptools python3-wheel)
if [ "$what" = test ] || [ "$what" = bench ]; then
  packages+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 clang
             libclang-rt-14-dev valgrind time libbenchmark-dev clang-format clang-tidy
             python3-pytest python3-dask python3-distributed python3-pandas dpkg-dev
             python3-jsonschema python3-hypothesis man-db libsimde-dev python3-pyflakes python3-mypy)
fi
if [ "$what" = bench ]; then
  # exiftool and exiv2: the small-file rates epsxmp is compared with; exiftool also writes the
  # XMP of the generated small files.
  packages+=(hyperfine libimage-exiftool-perl exiv2)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if [ "$what" = test ] || [ "$what" = bench ]; then
  "$(dirname "$0")/fetch-xmp-source.sh"
fi
