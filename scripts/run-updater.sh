#!/usr/bin/env bash
# Builds the updater and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${BUILD_DIR:-build/release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
if [ ! -x "$build/updater" ]; then
  echo "run-updater: the build made no updater program in $build" >&2
  exit 1
fi
exec "$build/updater" "$@"
