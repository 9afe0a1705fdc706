#!/usr/bin/env bash
# Builds every fuzz target with clang (AddressSanitizer and UBSan) in a build folder of its own,
# makes the seed corpora and runs each target for FUZZ_SECONDS (30) on its seeds, JOBS targets at a
# time. Any crash, sanitizer report, broken invariant, leak or timeout fails the stage; the input
# that did it is kept under <build>/findings.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
jobs=${JOBS:-$(nproc)}
build=${FUZZ_BUILD_DIR:-build/fuzz}
seconds=${FUZZ_SECONDS:-30}
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_SANITIZE=ON \
  -DTARNWICK_WERROR=ON -DTARNWICK_FUZZ=ON >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_all
build=$(cd "$build" && pwd)
rm -rf "$build/seeds" "$build/runs" "$build/findings"
bash scripts/fuzz-seeds.sh "$build" "$build/seeds"
mkdir -p "$build/runs" "$build/findings"

export root build seconds
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_one() {
  local target=$1 name=${1#fuzz_}
  local dict=() seeds=()
  [ -f "$root/tests/fuzz/dictionaries/$name.dict" ] && dict=(-dict="$root/tests/fuzz/dictionaries/$name.dict")
  [ -d "$build/seeds/$name" ] && seeds=("$build/seeds/$name")
  mkdir -p "$build/runs/$name"
  if (cd "$build/runs" && "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
        -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$build/findings/$name-" "${dict[@]}" \
        "$build/runs/$name" "${seeds[@]}" >"$build/runs/$name.log" 2>&1); then
    echo "$name: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/runs/$name.log" | grep -o '[0-9]*$') runs, no finding"
  else
    echo "$name: FINDING"
    grep -E -m 20 'invariant broken|ERROR:|SUMMARY|runtime error|Test unit written' "$build/runs/$name.log" || tail -20 "$build/runs/$name.log"
    return 1
  fi
}
export -f run_one
held=$(awk '!/^#/ && NF { print "fuzz_" $1 }' tests/fuzz/held-back)
targets=$(cd "$build/tests/fuzz" && ls fuzz_* | grep -v -e '^fuzz_make_seeds$' -e '\.' | grep -v -x -F "$held" || true)
[ -n "$held" ] && echo "held back (tests/fuzz/held-back): $held"
if ! printf '%s\n' $targets | xargs -P "$jobs" -n 1 bash -c 'run_one "$0"'; then
  echo "fuzzing found faults; the inputs are in $build/findings" >&2
  exit 1
fi
