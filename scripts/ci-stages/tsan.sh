#!/usr/bin/env bash
# Builds the stream and archive libraries and their tests with ThreadSanitizer in a build folder of
# their own and runs the tests; any report of the sanitizer fails its test and so the stage.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${JOBS:-$(nproc)}
build=build/tsan
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_TSAN=ON -DTARNWICK_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs" --target streams_tests
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:exitcode=66}
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600
