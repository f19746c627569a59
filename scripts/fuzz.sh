#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time, JOBS at a time, each from its
# committed corpus (fuzz/corpus/TARGET, only read) and the inputs it found before (kept in the
# build directory). A crash or a violated property fails the run and leaves the input in
# BUILD/artifacts; add it to the target's corpus and write a regular test for the defect.
#   scripts/fuzz.sh BUILD SECONDS [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: $0 BUILD SECONDS [JOBS]}
seconds=${2:?usage: $0 BUILD SECONDS [JOBS]}
jobs=${3:-1}
mkdir -p "$build/artifacts" "$build/fuzz-logs"

run_one() {
  local build=$1 seconds=$2 target=$3
  local found="$build/found/$target"
  mkdir -p "$found"
  # -close_fd_mask=2 keeps the agent's log lines out; the fuzzer's own reports still show.
  if "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
      -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
      "$found" "fuzz/corpus/$target" >"$build/fuzz-logs/$target.log" 2>&1; then
    echo "fuzz $target: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-logs/$target.log" |
      grep -o '[0-9]*$') runs in ${seconds}s, no failure"
  else
    echo "fuzz $target: FAILED (log: $build/fuzz-logs/$target.log)"
    tail -n 60 "$build/fuzz-logs/$target.log"
    return 1
  fi
}
export -f run_one

targets=()
for corpus in fuzz/corpus/*/; do
  targets+=("$(basename "$corpus")")
done
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ "$build" "$seconds" {}
