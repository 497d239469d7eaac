#!/usr/bin/env bash
# Checks the sources against the repository's clang-format and clang-tidy settings.
#   scripts/lint.sh          both (clang-tidy reads build/linux's compile database; BUILD names another)
#   scripts/lint.sh format   clang-format only (part of scripts/test.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
build=${BUILD:-build/linux}
mapfile -t sources < <(git ls-files '*.c' '*.h' '*.cpp' '*.hpp')
status=0
if ! clang-format --dry-run --Werror "${sources[@]}"; then
  echo "lint: clang-format would change the files above (run clang-format -i)" >&2
  status=1
fi
[ "$what" = format ] && exit $status
# The module's and the reference host's own sources; the Windows-only ones are not in the Linux
# compile database.
mapfile -t units < <(git ls-files ':(glob)module/*/*.cpp' \
  ':(glob)refhost/*/*.cpp' | grep -v -E '_win32\.cpp$|dll_main\.cpp$')
[ -f "$build/compile_commands.json" ] || cmake --preset linux -B "$build" >/dev/null
if clang-tidy -p "$build" --quiet "${units[@]}" 2>/dev/null | grep -E 'warning:|error:'; then
  echo "lint: clang-tidy reported the findings above" >&2
  status=1
fi
exit $status
