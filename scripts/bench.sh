#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them, each on one processor: the
# simulation runs one context at a time, and on one processor the handoffs
# between its threads cost no wake-up of another processor (the figures are
# "x real time on one core").
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j3 --target uac_bench uac_dsp_bench uac_stream_bench uac_chain_bench uac_render_bench \
    uac_wave_bench uacsim
one=()
if command -v taskset >/dev/null; then
    one=(taskset -c "$(($(nproc) - 1))")
fi
"${one[@]}" build/release/bench/uac_bench "$@"
"${one[@]}" build/release/bench/uac_dsp_bench "$@"
"${one[@]}" build/release/bench/uac_stream_bench "$@"
"${one[@]}" build/release/bench/uac_chain_bench "$@"
"${one[@]}" build/release/bench/uac_render_bench "$@"
"${one[@]}" build/release/bench/uac_wave_bench "$@"
# The simulation's speed: a virtual hour of play on the default device.
"${one[@]}" build/release/tools/uacsim/uacsim play tone:1000 --seconds 3600 --json |
    python3 -c 'import json, sys; r = json.load(sys.stdin); print("uacsim play --seconds 3600: %.0fx real time (%.2f s)" % (r["virtual_seconds"] / r["real_seconds"], r["real_seconds"]))'
