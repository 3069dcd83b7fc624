#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them. The signal-processing
# benchmarks (primitives, DSP chains, effect chain) compute on one thread and
# run on one processor, for steady figures. The simulation's benchmarks (the
# isochronous engine, the render streams, the whole path, uacsim) run twice:
# as a user runs them, wherever the host puts the process ("unpinned"), and
# on one processor ("pinned"); a table then shows each figure beside the
# other. The simulation runs one context at a time on one OS thread, so the
# two should agree.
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
results=build/release/bench-results
mkdir -p "$results"

"${one[@]}" build/release/bench/uac_bench "$@"
"${one[@]}" build/release/bench/uac_dsp_bench "$@"
"${one[@]}" build/release/bench/uac_chain_bench "$@"

# both NAME: runs build/release/bench/NAME unpinned, then pinned, and prints
# each benchmark's x_real_time counters side by side.
both() {
    local name=$1
    shift
    echo "== $name, unpinned"
    build/release/bench/"$name" --benchmark_out="$results/$name.unpinned.json" --benchmark_out_format=json "$@"
    if [ ${#one[@]} -eq 0 ]; then
        echo "(taskset is missing: no pinned run)"
        return
    fi
    echo "== $name, pinned (${one[*]})"
    "${one[@]}" build/release/bench/"$name" --benchmark_out="$results/$name.pinned.json" \
        --benchmark_out_format=json "$@"
    python3 - "$results/$name.unpinned.json" "$results/$name.pinned.json" <<'EOF'
import json, sys
def load(path):
    rows = {}
    for b in json.load(open(path))["benchmarks"]:
        for key, value in b.items():
            if "x_real_time" in key and isinstance(value, (int, float)):
                rows[(b["name"], key)] = value
    return rows
unpinned, pinned = load(sys.argv[1]), load(sys.argv[2])
print("%-58s %10s %10s %9s" % ("x real time", "unpinned", "pinned", "ratio"))
for key in unpinned:
    if key in pinned:
        u, p = unpinned[key], pinned[key]
        label = key[0] if key[1] == "x_real_time" else "%s %s" % key
        print("%-58s %10.1f %10.1f %8.0f%%" % (label[:58], u, p, 100 * u / p if p else 0))
EOF
}
both uac_stream_bench "$@"
both uac_render_bench "$@"
both uac_wave_bench "$@"

# The simulation's speed: a virtual hour of play on the default device.
uacsim() {
    "$@" build/release/tools/uacsim/uacsim play tone:1000 --seconds 3600 --json |
        python3 -c 'import json, sys; r = json.load(sys.stdin); print("%.0fx real time (%.2f s)" % (r["virtual_seconds"] / r["real_seconds"], r["real_seconds"]))'
}
echo "uacsim play --seconds 3600, unpinned: $(uacsim)"
[ ${#one[@]} -eq 0 ] || echo "uacsim play --seconds 3600, pinned:   $(uacsim "${one[@]}")"
