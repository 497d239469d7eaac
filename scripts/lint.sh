#!/usr/bin/env bash
# Checks the module's sources against the repository's clang-format and clang-tidy settings.
# Needs a configured Linux build (compile_commands.json) in build/linux unless BUILD names another.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/linux}
mapfile -t sources < <(git ls-files 'filter/*.cpp' 'filter/*.hpp' 'scan/*.cpp' 'scan/*.hpp' \
  'host/*.hpp' 'runtime/*.cpp' 'runtime/*.hpp' 'refhost/*.cpp' 'refhost/*.hpp' 'refhost/*.h' \
  'tests/*.cpp' 'tests/*.hpp' 'fuzz/*.cpp' 'bench/*.cpp' 'include/*.h')
status=0
if ! clang-format --dry-run --Werror "${sources[@]}"; then
  echo "lint: clang-format would change the files above (run clang-format -i)" >&2
  status=1
fi
# clang-tidy reads the compile database; the Windows-only files are not in the Linux one.
mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep -E '^(filter|scan|runtime|host)/[^/]+\.cpp$' \
  | grep -v -E '_win32\.cpp$|dll_main\.cpp$')
if ! clang-tidy -p "$build" --quiet --warnings-as-errors='*' "${units[@]}" 2>/dev/null; then
  echo "lint: clang-tidy reported the findings above" >&2
  status=1
fi
exit $status
