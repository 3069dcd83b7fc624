#!/usr/bin/env bash
# The long runs the test suite has no time for, with a one-page summary:
#   1. the streaming fault sweeps (tests/wave/streaming_sweep_test.cpp) under
#      SWEEP_SEEDS seeds, every URB completion of the first second and
#      MINUTE_POINTS points of the minute per case; then the ASIO streaming
#      fault sweeps (tests/asio/asio_sweep_test.cpp) under ASIO_SEEDS seeds,
#      every wake of the client over the first second and MINUTE_POINTS
#      points of the minute per event;
#   2. an hour of virtual play on the UAC2 headset with its clock at +1000
#      and -1000 ppm and on the UAC1 headset at 0 ppm, each with 50 ppm of
#      jitter: what reached the device against what was played (a noise file,
#      repeated), FIFO underruns and overruns, the host's position;
#   3. the fuzz targets for FUZZ_SECONDS each, when scripts/fuzz.sh exists.
# Stops at nothing: each part's result goes into the summary, and the exit
# status is 1 when any part failed.
#
#   scripts/soak.sh [SWEEP_SEEDS [MINUTE_POINTS [FUZZ_SECONDS [HOUR_SECONDS [ASIO_SEEDS]]]]]
#
# Defaults: 20 seeds, 5 minute points, 1800 s of fuzzing per target, 3600 s of
# play, as many ASIO seeds as sweep seeds; 0 seeds or 0 s leaves that part
# out (scripts/soak.sh 0 2 0 0 3: only the ASIO sweeps, under 3 seeds). The
# summary is build/soak/summary.txt.
set -uo pipefail
cd "$(dirname "$0")/.."
sweep_seeds=${1:-20}
minute_points=${2:-5}
fuzz_seconds=${3:-1800}
hour_seconds=${4:-3600}
asio_seeds=${5:-$sweep_seeds}
out=build/soak
mkdir -p "$out"
summary=$out/summary.txt
failed=0

# SOAK_JOBS: build jobs (all processors by default).
jobs=${SOAK_JOBS:-$(nproc)}
scripts/deps.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUAC_SANITIZE=ON >/dev/null
cmake --build build/test -j "$jobs" --target test_wave test_asio
if [ "$hour_seconds" -ne 0 ]; then
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build/release -j "$jobs" --target uacsim
fi

{
    echo "Soak of $(git rev-parse --short HEAD 2>/dev/null || echo '?') on $(hostname), $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo
} >"$summary"

# 1. The sweeps: each seed's run moves every case's seed (base 1000 on, past
# those the suite runs).
#   sweep TITLE SEEDS LOG BINARY FILTER WHAT WHERE [VAR=VALUE...]
# runs BINARY's FILTER under SEEDS seeds with the given environment and adds
# TITLE's result to the summary: WHAT is the cases per seed, WHERE the points
# swept.
sweep() {
    local title=$1 seeds=$2 log=$out/$3 binary=$4 filter=$5 what=$6 where=$7 result passed start
    shift 7
    start=$(date +%s)
    if [ "$seeds" -eq 0 ]; then
        echo "$title: not run (0 seeds)" >>"$summary"
        echo >>"$summary"
        return
    fi
    if env "$@" UAC_SCHED=interleave UAC_SCHED_SEED_BASE=1000 \
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$binary" --gtest_filter="$filter" --gtest_repeat="$seeds" --gtest_brief=1 >"$log" 2>&1; then
        result="passed"
    else
        result="FAILED (see $log; the [ SEED ] line replays it)"
        failed=1
    fi
    {
        echo "$title: $result"
        passed=$(grep -E '^\[  PASSED  \]' "$log" | awk '{n += $4} END {print n + 0}')
        echo "  $seeds seeds x $what ($passed passed), $where"
        echo "  and $minute_points points of the minute per case; $(($(date +%s) - start)) s"
        grep -E '^\[  FAILED  \]|^\[   SEED   \]' "$log" | head -10 | sed 's/^/  /'
        echo
    } >>"$summary"
}
sweep "Sweeps" "$sweep_seeds" sweeps.log build/test/tests/test_wave 'Headsets/StreamingSweep.*' \
    "24 cases" "every URB completion of the first second" \
    UAC_SWEEP_STRIDE=1 UAC_SWEEP_MINUTE_POINTS="$minute_points"
# The ASIO sweeps the same way (their seeds from 1000 on too).
sweep "ASIO sweeps" "$asio_seeds" asio-sweeps.log build/test/tests/test_asio 'Uac1Asio/AsioSweep.*' \
    "5 events" "every wake of the client over the first second" \
    UAC_ASIO_SWEEP_STRIDE=1 UAC_ASIO_SWEEP_MINUTE_POINTS="$minute_points"

# 2. The hours: a 1.5 s noise file (nonzero first frame), repeated, so that
# what reached the device is the file again and again after a silent lead.
python3 - "$out/noise.wav" <<'EOF'
import random, struct, sys, wave
random.seed(7)
frames = 72001
data = bytearray()
for i in range(frames):
    for c in range(2):
        v = random.randint(-20000, 20000)
        if i == 0 and v == 0:
            v = 1
        data += struct.pack('<h', v)
w = wave.open(sys.argv[1], 'wb')
w.setnchannels(2); w.setsampwidth(2); w.setframerate(48000); w.writeframes(bytes(data)); w.close()
EOF
check_hour() {
    # What the device took (all of it: as many frames as it played): a
    # silent lead, then the file repeated byte for byte up to the end.
    python3 - "$out/noise.wav" "$1" "$2" <<'EOF'
import json, sys, wave
src = wave.open(sys.argv[1], 'rb').readframes(1 << 30)
dev = wave.open(sys.argv[2], 'rb').readframes(1 << 31)
played = json.load(open(sys.argv[3]))["frames_played"] * 4
if len(dev) != played:
    print("%d bytes kept of the %d the device took" % (len(dev), played))
    sys.exit(1)
lead = 0
while lead < len(dev) and dev[lead] == 0:
    lead += 1
lead -= lead % 4
body = memoryview(dev)[lead:]
n = len(src)
bad = -1
for at in range(0, len(body), n):
    piece = body[at:at + n]
    if piece != src[:len(piece)]:
        bad = at + next(i for i in range(len(piece)) if piece[i] != src[i])
        break
print("lead %d bytes, %d bytes after it, %s" % (lead, len(body), "equal" if bad < 0 else "DIFFER at byte %d" % bad))
sys.exit(0 if bad < 0 and len(body) > 0 else 1)
EOF
}
uacsim=build/release/tools/uacsim/uacsim
if [ "$hour_seconds" -eq 0 ]; then
    echo "Hours of play: not run (0 s)" >>"$summary"
else
    echo "Hours of play (${hour_seconds} virtual s each, 50 ppm jitter):" >>"$summary"
    for run in "uac2-headset +1000" "uac2-headset -1000" "uac1-headset 0"; do
        set -- $run
        device=$1 ppm=$2
        json=$out/hour-$device$ppm.json
        wav=$out/hour-$device$ppm.wav
        if "$uacsim" play "$out/noise.wav" --device "$device" --seconds "$hour_seconds" --drift "$ppm" --jitter 50 \
            --device-out "$wav" --json >"$json" 2>"$out/hour-$device$ppm.err"; then
            status=ok
        else
            status="exit $?"
        fi
        line=$(python3 - "$json" <<'EOF'
import json, sys
try:
    j = json.load(open(sys.argv[1]))
except Exception:
    print("no report"); sys.exit(1)
ok = j["underruns"] == 0 and j["overruns"] == 0 and j["host_jumps"] == 0
print("%s: %.0f virtual s in %.1f s real (%.0fx), %d frames played, underruns %d, overruns %d, "
      "FIFO %.1f..%.1f frames, host position stalls %d, jumps %d"
      % ("ok" if ok else "FAULT", j["virtual_seconds"], j["real_seconds"],
         j["virtual_seconds"] / max(j["real_seconds"], 1e-9), j["frames_played"], j["underruns"],
         j["overruns"], j["fifo_min_frames"], j["fifo_max_frames"], j["host_stalls"], j["host_jumps"]))
sys.exit(0 if ok else 1)
EOF
        ) || failed=1
        bytes=$(check_hour "$wav" "$json") || failed=1
        [ "$status" = ok ] || failed=1
        echo "  $device $ppm ppm ($status): $line; device bytes: $bytes" >>"$summary"
        rm -f "$wav"
    done
fi
echo >>"$summary"

# 3. The fuzz targets, when the tree has them.
if [ "$fuzz_seconds" -eq 0 ]; then
    echo "Fuzzing: not run (0 s)" >>"$summary"
elif [ -x scripts/fuzz.sh ]; then
    start=$(date +%s)
    # fuzz.sh ends with a table, one row per target, whose last column is
    # "none" or what that target found.
    if scripts/fuzz.sh "$fuzz_seconds" >"$out/fuzz.log" 2>&1 &&
        awk '/^target /{t=1; next} t && NF {n++; if ($5 != "none") bad=1} END {exit !(n > 0 && !bad)}' "$out/fuzz.log"; then
        result="passed"
    else
        result="FAILED (see $out/fuzz.log and build/fuzz/findings/)"
        failed=1
    fi
    {
        echo "Fuzzing: $result, $fuzz_seconds s per target, $(($(date +%s) - start)) s"
        sed -n '/^target /,$p' "$out/fuzz.log" | sed 's/^/  /'
    } >>"$summary"
else
    echo "Fuzzing: not run (no scripts/fuzz.sh in this tree)" >>"$summary"
fi

cat "$summary"
exit $failed
