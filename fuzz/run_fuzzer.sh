#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time from the seed corpus, into a fresh work folder
# (new inputs, crash artifacts), and prints libFuzzer's final figures. Fails when the target
# found a crash, a leak, a hang or a breach of the host's checks.
# Usage: run_fuzzer.sh TARGET SEED_CORPUS DICTIONARY SECONDS WORK_DIR
set -euo pipefail
target=$1 seeds=$2 dict=$3 seconds=$4 work=$5
rm -rf "$work"
mkdir -p "$work/corpus"
log=$work/fuzz.log
status=0
"$target" -max_total_time="$seconds" -timeout=10 -max_len=16384 -dict="$dict" -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/corpus" "$seeds" >"$log" 2>&1 || status=$?
name=$(basename "$target")
grep -E '^#[0-9]+.*(INITED|DONE)' "$log" | sed "s/^/$name: /" || true
grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" | sed "s/^/$name: /" || true
if [ "$status" -ne 0 ]; then
  echo "$name: failed with status $status; the end of its log:" >&2
  tail -n 60 "$log" >&2
  ls "$work"/crash-* "$work"/leak-* "$work"/timeout-* 2>/dev/null | sed 's/^/artifact: /' >&2 || true
fi
exit "$status"
