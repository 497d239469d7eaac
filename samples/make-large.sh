#!/usr/bin/env bash
# Makes a large plain EPS from plain.eps for measurements: its prolog and first packet, then
# MIB MiB of PostScript comment lines, then a copy of the packet, then the page and %%EOF.
# Usage: samples/make-large.sh MIB OUT   (e.g. 1024 /tmp/large.eps)
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 MIB OUT" >&2; exit 2; }
mib=$1 out=$2
src=$(cd "$(dirname "$0")" && pwd)/plain.eps
page=$(grep -a -n -m1 '^%%Page:' "$src" | cut -d: -f1)
{
  head -n $((page - 1)) "$src"
  # 64-byte comment lines, 16384 to a MiB.
  yes '% filler line of a large sample: no packet, just PostScript text' | head -n $((mib * 16384)) || true
  sed -n "/^<?xpacket begin=/,/^<?xpacket end=/p" "$src"
  tail -n +"$page" "$src"
} > "$out"
