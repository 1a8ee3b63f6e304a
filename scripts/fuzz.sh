#!/usr/bin/env bash
# Runs every fuzz target of a KOVRA_FUZZ build for SECONDS each, JOBS at a time, on its seeds
# (tests/fuzz/corpus/NAME, never written) and what earlier runs found (BUILD/corpus/NAME).
# Prints one line per target with its executions; a finding is kept as BUILD/findings/NAME-*
# and fails the run. With RUNS, each target stops after that many inputs from a fixed seed, so
# the same tree always tries the same inputs (what `make check` wants), SECONDS bounding it.
#   scripts/fuzz.sh BUILD SECONDS [JOBS [RUNS]]
set -euo pipefail
build=$1 seconds=$2 jobs=${3:-$(nproc)} runs=${4:-}
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build/corpus" "$build/findings" "$build/logs"

run_one() {
  local bin=$1 name=${1##*/fuzz_}
  local seeds="$root/tests/fuzz/corpus/$name" corpus="$build/corpus/$name" log="$build/logs/$name.log"
  mkdir -p "$corpus"
  [ -d "$seeds" ] || seeds=
  local fixed=()
  [ -z "$runs" ] || fixed=(-seed=1 -runs="$runs")
  if "$bin" "${fixed[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/findings/$name-" "$corpus" $seeds >"$log" 2>&1; then
    local done
    done=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    printf 'fuzz %-10s %10s executions\n' "$name" "${done:-?}"
  else
    printf 'fuzz %-10s FAILED, see %s\n' "$name" "$log"
    tail -40 "$log" >&2
    return 1
  fi
}
export -f run_one
export build seconds root runs

ls "$build"/fuzz/fuzz_* >/dev/null
printf '%s\n' "$build"/fuzz/fuzz_* | xargs -P "$jobs" -I{} bash -c 'run_one {}'
