#!/usr/bin/env bash
# Builds the updater and runs its main job.
#
#     bash scripts/run-updater.sh [options]   the updater on the installed game it finds
#     bash scripts/run-updater.sh --demo      a sample game and a signed patch made in a scratch
#                                             folder with the test fixtures' tools and key, the
#                                             updater run on them, and the game checked afterwards
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ "${1:-}" = "--demo" ]; then
  shift
  build=${BUILD_DIR:-build/demo}
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=ON >/dev/null
  cmake --build "$build" -j "${JOBS:-$(nproc)}" --target sample_updater
  scratch=${DEMO_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/emberfall-demo-XXXXXX")}
  sample="$build/tests/sample_updater"
  echo "run-updater: the sample game and its patch are in $scratch/Game"
  "$sample" make "$scratch" >/dev/null
  status=0
  "$sample" run "$scratch" "$@" || status=$?
  "$sample" verify "$scratch" patched || true
  exit "$status"
fi
build=${BUILD_DIR:-build/release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"
if [ ! -x "$build/updater" ]; then
  echo "run-updater: the build made no updater program in $build" >&2
  exit 1
fi
exec "$build/updater" "$@"
