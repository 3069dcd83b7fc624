#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (AddressSanitizer and
# UndefinedBehaviorSanitizer on), checks the driver's lock discipline with
# clang and runs every test; then, when clang is there, builds the fuzz
# targets and runs each on a fixed number of inputs starting from a sample of
# its corpus (UAC_FUZZ_RUNS, 100 by default, from UAC_FUZZ_CORPUS_FILES
# inputs, 40; UAC_SKIP_FUZZ=1 skips them).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUAC_SANITIZE=ON >/dev/null
cmake --build build/test
# The lock check: the driver alone, built by clang with its thread-safety
# analysis over the lock annotations, every finding an error.
CC=clang CXX=clang++ cmake -S . -B build/tsa -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUAC_THREAD_SAFETY=ON \
  ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER} >/dev/null
cmake --build build/tsa --target globaltopo
ctest --test-dir build/test --output-on-failure -j"$(nproc)" "$@"

if [ "${UAC_SKIP_FUZZ:-0}" != 1 ] && command -v clang++ >/dev/null; then
  source scripts/fuzz-lib.sh
  uac_fuzz_build
  runs=${UAC_FUZZ_RUNS:-100}
  # The inputs to start from: the corpus's first files by name (a fixed
  # sample of it, so that the run stays short).
  files=${UAC_FUZZ_CORPUS_FILES:-40}
  failed=0
  for t in "${UAC_FUZZ_TARGETS[@]}"; do
    # New inputs go to a scratch folder; the corpus in the repository is only read.
    scratch=$(mktemp -d)
    mkdir "$scratch/start"
    mapfile -t inputs < <(find "fuzz/corpus/$t" -type f | sort)
    [ ${#inputs[@]} -eq 0 ] || cp -t "$scratch/start" "${inputs[@]:0:$files}"
    log=build/fuzz/$t.log
    dict=()
    [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="fuzz/dict/$t.dict")
    if build/fuzz/fuzz/fuzz_$t -runs="$runs" -seed=1 -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
        "${dict[@]}" -artifact_prefix="$scratch/" "$scratch/start" >"$log" 2>&1; then
      echo "fuzz $t: passed ($(uac_fuzz_summary "$log"))"
    else
      echo "fuzz $t: FAILED (log: $log)"; tail -n 40 "$log"; failed=1
    fi
    rm -rf "$scratch"
  done
  [ "$failed" = 0 ] || exit 1
fi
