#!/usr/bin/env bash
# Runs the fuzz targets long, all side by side (one process each):
#   scripts/fuzz.sh [SECONDS [TARGET...]]     (default 1800 s, every target)
# Each grows its corpus in fuzz/corpus/<target>/ (minimised again at the
# end), keeps what it finds in build/fuzz/findings/<target>/ and logs to
# build/fuzz/logs/<target>.log. A target that crashes is started again on
# its corpus until its time is up; the summary gives per target the runs,
# executions per second, corpus size and findings (crashes and verifier
# faults, leaks, timeouts, out of memory).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/fuzz-lib.sh
seconds=${1:-1800}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${UAC_FUZZ_TARGETS[@]}")
uac_fuzz_build
mkdir -p build/fuzz/logs

run_target() {
  local t=$1 end=$(( $(date +%s) + seconds )) round=0 left
  local findings=build/fuzz/findings/$t log=build/fuzz/logs/$t.log
  mkdir -p "$findings" "fuzz/corpus/$t"
  : >"$log"
  while left=$(( end - $(date +%s) )); [ "$left" -gt 5 ]; do
    round=$((round + 1))
    echo "=== round $round, $left s left" >>"$log"
    local dict=()
    [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="fuzz/dict/$t.dict")
    build/fuzz/fuzz/fuzz_$t -max_total_time="$left" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$findings/" "${dict[@]}" "fuzz/corpus/$t" >>"$log" 2>&1 || true
  done
  # The corpus minimised: only inputs that add coverage stay.
  local merged
  merged=$(mktemp -d)
  build/fuzz/fuzz/fuzz_$t -merge=1 -timeout=60 -rss_limit_mb=4096 "$merged" "fuzz/corpus/$t" >>"$log" 2>&1 &&
    rm -rf "fuzz/corpus/$t" && mv "$merged" "fuzz/corpus/$t"
}

for t in "${targets[@]}"; do
  run_target "$t" &
done
wait

printf '%-16s %10s %8s %8s %s\n' target runs exec/s corpus findings
for t in "${targets[@]}"; do
  log=build/fuzz/logs/$t.log
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | awk '{s += $1} END {print s + 0}')
  rate=$(( ${runs:-0} / seconds ))
  corpus=$(ls "fuzz/corpus/$t" | wc -l)
  found=$(ls build/fuzz/findings/$t 2>/dev/null | sed 's/-.*//' | sort | uniq -c | awk '{printf "%s %s, ", $1, $2}')
  printf '%-16s %10s %8s %8s %s\n' "$t" "${runs:-0}" "$rate" "$corpus" "${found:-none}"
done
