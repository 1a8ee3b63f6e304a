#!/usr/bin/env bash
# Runs clang-tidy with the checks in .clang-tidy over the C++ sources of the build tree
# (BUILD/compile_commands.json, default build/), one process per core, and fails on any finding.
# Files that passed and have not changed since are skipped.
# Without clang-tidy it says so and succeeds, except in CI (CI set), where a check that cannot
# run must not pass: scripts/deps.sh installs it.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"

if ! command -v clang-tidy >/dev/null; then
  if [ -n "${CI:-}" ]; then
    echo "tidy: clang-tidy is not installed, and CI requires it (scripts/deps.sh installs it)" >&2
    exit 1
  fi
  echo "tidy: clang-tidy is not installed; skipped (scripts/deps.sh installs it)" >&2
  exit 0
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy: $build/compile_commands.json is missing; configure the build first" >&2
  exit 1
fi

mapfile -t files < <(git ls-files -- 'cmd/kovra/*.cpp' 'tests/unit/*.cpp' 'tests/fuzz/*.cpp')

# A file that passed is not checked again until it, a project header, a .clang-tidy or
# clang-tidy changes: the stamp is a hash of all of them, kept in BUILD/tidy-passed/.
stamps="$build/tidy-passed"
mkdir -p "$stamps"
common="$( (clang-tidy --version;
  git ls-files -z -- '.clang-tidy' '*/.clang-tidy' 'cmd/kovra/*.h' 'tests/unit/*.h' 'tests/fuzz/*.h' |
    xargs -0 cat) | sha256sum | cut -c1-64)"
stamp_of() { printf '%s %s' "$common" "$(sha256sum <"$1" | cut -c1-64)" | sha256sum | cut -c1-64; }
todo=()
for f in "${files[@]}"; do
  [ -f "$stamps/$(stamp_of "$f")" ] || todo+=("$f")
done
[ ${#todo[@]} -eq 0 ] && exit 0

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
# Each file is one process; the output of a file stays together, and a finding anywhere fails.
if ! printf '%s\0' "${todo[@]}" |
  xargs -0 -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet >"$log" 2>/dev/null; then
  grep -E '(warning|error):' "$log" | sort -u >&2 || cat "$log" >&2
  echo "tidy: clang-tidy found problems (checks in .clang-tidy)" >&2
  exit 1
fi
for f in "${todo[@]}"; do
  : >"$stamps/$(stamp_of "$f")"
done
