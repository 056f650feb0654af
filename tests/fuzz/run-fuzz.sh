#!/bin/sh
# `make check-fuzz`: builds the fuzz target and runs it for a bounded time,
# starting from the committed corpus (tests/fuzz/corpus, which also keeps
# the inputs of crashes found before: each run replays them first). New
# inputs go to a working corpus under the build directory, never into the
# repository. A crash, a sanitizer report, a fast kernel that disagrees
# with the reference, or an input that runs for more than 10 s fails the
# run; the input that did it is left in WORK_DIR/artifacts.
# Usage: tests/fuzz/run-fuzz.sh [SECONDS] [WORK_DIR]   (60, build/fuzz)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
work=${2:-$root/build/fuzz}
jobs=$(nproc 2>/dev/null || echo 2)
workers=$((jobs > 8 ? 8 : jobs))
mkdir -p "$work/corpus" "$work/artifacts"
cmake -S "$root/tests/fuzz" -B "$work/build" -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=None > /dev/null
cmake --build "$work/build" -j"$jobs" > "$work/build.log" 2>&1 || { tail -40 "$work/build.log"; exit 1; }
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
# Replay the committed corpus alone first: a regression input fails here
# with its own name, before any mutation.
"$work/build/fuzz_likelihoods" -runs=0 -artifact_prefix="$work/artifacts/" "$root/tests/fuzz/corpus" > "$work/replay.log" 2>&1 ||
  { tail -40 "$work/replay.log"; echo "check-fuzz: a committed corpus input fails"; exit 1; }
echo "replayed $(ls "$root/tests/fuzz/corpus" | wc -l) committed inputs; fuzzing for $seconds s on $workers workers"
"$work/build/fuzz_likelihoods" -fork="$workers" -max_total_time="$seconds" -timeout=10 \
  -max_len=1024 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
  "$work/corpus" "$root/tests/fuzz/corpus" > "$work/fuzz.log" 2>&1 ||
  { grep -v "^#" "$work/fuzz.log" | tail -60; echo "check-fuzz: FAILED (inputs in $work/artifacts)"; exit 1; }
grep -E "^#[0-9]+" "$work/fuzz.log" | tail -1
echo "check-fuzz: no crash, sanitizer report or kernel disagreement"
