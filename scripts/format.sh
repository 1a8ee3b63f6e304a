#!/usr/bin/env bash
# Formats the tracked C++ sources with clang-format and the settings in .clang-format.
# With --check it changes nothing and fails, listing the files, when any file is not formatted.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

if ! command -v clang-format >/dev/null; then
  echo "format: clang-format is not installed (scripts/deps.sh installs it)" >&2
  exit 1
fi

mapfile -t files < <(git ls-files -- 'cmd/kovra/*.cpp' 'cmd/kovra/*.h' \
  'tests/unit/*.cpp' 'tests/unit/*.h' 'tests/fuzz/*.cpp' 'tests/fuzz/*.h' 'bench/*.cpp' 'bench/*.h')
[ ${#files[@]} -eq 0 ] && exit 0

if [ $check -eq 0 ]; then
  clang-format -i -- "${files[@]}"
  exit 0
fi

bad=()
for f in "${files[@]}"; do
  clang-format --dry-run -Werror -- "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -ne 0 ]; then
  echo "format: not formatted: ${bad[*]}" >&2
  echo "format: run 'make format' and commit the result" >&2
  exit 1
fi
