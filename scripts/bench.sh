#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j3 --target uac_bench uac_dsp_bench uac_stream_bench uac_chain_bench uac_render_bench uac_wave_bench
build/release/bench/uac_bench "$@"
build/release/bench/uac_dsp_bench "$@"
build/release/bench/uac_stream_bench "$@"
build/release/bench/uac_chain_bench "$@"
build/release/bench/uac_render_bench "$@"
build/release/bench/uac_wave_bench "$@"
