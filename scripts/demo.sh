#!/usr/bin/env bash
# Installs what is missing, builds the tool, brings up the default virtual
# device (a UAC2 headset) and plays a short generated tone on it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target uacsim
uacsim=build/release/tools/uacsim/uacsim
"$uacsim" describe "$@"
echo
"$uacsim" play tone:1000 --seconds 1 "$@"
