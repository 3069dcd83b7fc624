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
# While the driver publishes no wave filter yet, play answers that the
# device has no render endpoint (exit status 1): that case, and only that
# one, is reported and tolerated.
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
status=0
"$uacsim" play tone:1000 --seconds 1 "$@" 2>"$errors" || status=$?
err=$(cat "$errors")
if [ "$status" -eq 1 ] && [ "$err" = "uacsim: the device has no render endpoint" ]; then
  echo "demo: no tone played: the driver publishes no wave filter yet, so the device has no render endpoint"
  exit 0
fi
[ -n "$err" ] && echo "$err" >&2
exit "$status"
