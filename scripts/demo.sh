#!/usr/bin/env bash
# Installs what is missing, builds the tool and brings up the default virtual device.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target uacsim
build/release/tools/uacsim/uacsim describe "$@"
