#!/usr/bin/env bash
# Makes the fuzz targets' seed corpora from the project's own fixtures:
#   scripts/fuzz-seeds.sh <fuzz build folder> <corpus folder>
# The build folder is one configured with -DTARNWICK_FUZZ=ON (scripts/ci-stages/fuzz.sh makes it);
# the corpus folder gets one subfolder per target.
set -euo pipefail
build=${1:?fuzz build folder}
corpus=${2:?corpus folder}
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target fuzz_make_seeds >/dev/null
mkdir -p "$corpus"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} "$build/tests/fuzz/fuzz_make_seeds" "$corpus"
