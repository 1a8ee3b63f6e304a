#!/usr/bin/env bash
# Runs clang-tidy with the checks in .clang-tidy over the C++ sources of the build tree
# (BUILD/compile_commands.json, default build/), one process per core, and fails on any finding.
# Without clang-tidy it says so and succeeds: scripts/deps.sh installs it.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"

if ! command -v clang-tidy >/dev/null; then
  echo "tidy: clang-tidy is not installed; skipped (scripts/deps.sh installs it)" >&2
  exit 0
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy: $build/compile_commands.json is missing; configure the build first" >&2
  exit 1
fi

mapfile -t files < <(git ls-files -- 'cmd/kovra/*.cpp' 'tests/unit/*.cpp' 'tests/fuzz/*.cpp')
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
# Each file is one process; the output of a file stays together, and a finding anywhere fails.
if ! printf '%s\0' "${files[@]}" |
  xargs -0 -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet >"$log" 2>/dev/null; then
  grep -E '(warning|error):' "$log" | sort -u >&2 || cat "$log" >&2
  echo "tidy: clang-tidy found problems (checks in .clang-tidy)" >&2
  exit 1
fi
