#!/usr/bin/env bash
# Builds the module and the epsxmp command for Linux and runs the command on a bundled sample.
# Arguments, when given, go to epsxmp instead: scripts/run.sh --properties samples/plain.eps
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)" --target epsxmp_cli >/dev/null
if [ $# -eq 0 ]; then
  set -- samples/two-packets.eps
fi
exec build/linux/bin/epsxmp "$@"
