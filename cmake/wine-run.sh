#!/usr/bin/env bash
# Runs a Windows test executable under Wine with a prefix of its own under the build tree and
# Wine's debug output off. CTest calls this as the cross-compiling emulator.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
: "${EPSXMP_WINEPREFIX:?EPSXMP_WINEPREFIX must name the Wine prefix of this build tree}"
export WINEPREFIX="$EPSXMP_WINEPREFIX"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
wine=wine
if command -v wine64 >/dev/null 2>&1; then wine=wine64
elif [ -x /usr/lib/wine/wine64 ]; then wine=/usr/lib/wine/wine64
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  # Serialise the first boot of the prefix: parallel tests would otherwise all try to make it.
  exec 9>"$WINEPREFIX.lock"
  flock 9
  [ -f "$WINEPREFIX/system.reg" ] || "$wine" wineboot --init </dev/null >/dev/null 2>&1 9>&- || true
  flock -u 9
  exec 9>&-
fi
# One server for the whole run: kept for 60 s after its last program, so that a test starting
# just as the previous one ended never meets a server on its way out. The program that finds no
# server running starts it, and boots the prefix's own processes with their output going nowhere:
# they live as long as the server, and had a test's program started them they would hold its
# output open, so that CTest would wait out the server's 60 s.
if command -v wineserver >/dev/null 2>&1; then
  exec 8>"$WINEPREFIX.server.lock"
  flock 8
  if wineserver -p60 </dev/null >/dev/null 2>&1 8>&-; then
    "$wine" wineboot </dev/null >/dev/null 2>&1 8>&- || true
  fi  # else status 2: one is running already, booted by the program that started it
  flock -u 8
  exec 8>&-
fi
exec "$wine" "$@"
