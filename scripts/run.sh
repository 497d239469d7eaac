#!/usr/bin/env bash
# Builds the module and the epsxmp command for Linux and runs it on a bundled sample.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)" >/dev/null
echo "libepsxmp.so exports:"
nm -D --defined-only build/linux/lib/libepsxmp.so | awk '$2 == "T" {print "  " $3}'
