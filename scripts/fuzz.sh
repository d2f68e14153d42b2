#!/usr/bin/env bash
# Runs every fuzz target in build-fuzz/fuzz for the given number of seconds each (default 600),
# starting from its seed folder tests/fuzz/<name>/seeds. Build them first: scripts/build.sh fuzz
set -uo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
status=0
shopt -s nullglob
for bin in build-fuzz/fuzz/fuzz_*; do
  name="${bin##*/fuzz_}"
  seeds="tests/fuzz/$name/seeds"
  work="build-fuzz/corpus/$name"
  mkdir -p "$work"
  echo "--- fuzz_$name for ${seconds}s"
  args=("$work")
  [ -d "$seeds" ] && args+=("$seeds")
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="build-fuzz/" "${args[@]}" 2>"build-fuzz/fuzz_$name.log"; then
    tail -40 "build-fuzz/fuzz_$name.log"
    echo "fuzz_$name found a problem"
    status=1
  else
    grep -E "stat::number_of_executed_units|Done [0-9]+ runs" "build-fuzz/fuzz_$name.log" | tail -2
  fi
done
exit $status
