# Shared by scripts/test.sh and scripts/fuzz.sh: the fuzz build and one run of
# a target. Sourced, not run.
UAC_FUZZ_TARGETS=(descriptors device_answers ks_properties asio settings)

# Configures and builds the fuzz targets with clang in build/fuzz.
uac_fuzz_build() {
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUAC_FUZZ=ON \
    ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER} >/dev/null
  cmake --build build/fuzz "$@"
}

# uac_fuzz_summary LOG: "runs N, exec/s N" from libFuzzer's final statistics.
uac_fuzz_summary() {
  local runs rate
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$1" | grep -o '[0-9]*$' | tail -1)
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$1" | grep -o '[0-9]*$' | tail -1)
  echo "runs ${runs:-0}, exec/s ${rate:-0}"
}
