#!/bin/sh
# `make check-asan`: the native tests and the R side (the testthat suite and
# the bad-input sweep) under AddressSanitizer and UndefinedBehaviorSanitizer.
#
# The native tests link the instrumented core directly, with leak checking
# on. R is not instrumented: it loads GCC's ASan runtime first (LD_PRELOAD)
# and then the package built with tools/sanitize.Makevars into a private
# library. R keeps memory to the end by design, so leak checking is off
# there (valgrind's `make check-memory` covers leaks of the R side).
# Impossible allocations (the sweep's 2^40-cell pairs) must fail the way
# malloc fails, with a null pointer, not stop the process.
#
# Fails on any sanitizer report or any failing test.
# Usage: tools/check-asan.sh [WORK_DIR]   (default build/asan)
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$root/build/asan}
jobs=$(nproc 2>/dev/null || echo 2)
runtime=$(gcc -print-file-name=libasan.so)
mkdir -p "$work"
cd "$root"

common_asan=allocator_may_return_null=1:abort_on_error=1:print_summary=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=""

echo "== native tests (-fsanitize=address,undefined)"
cmake -S tests/native -B "$work/native" -DZELVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug > /dev/null &&
  cmake --build "$work/native" -j"$jobs" > "$work/native-build.log" 2>&1 ||
  { tail -40 "$work/native-build.log"; echo "native build failed"; exit 1; }
(cd "$work/native" && ASAN_OPTIONS=detect_leaks=1:$common_asan ctest --output-on-failure -j"$jobs") \
  > "$work/native-tests.log" 2>&1 || failed="$failed native-tests"
tail -3 "$work/native-tests.log"

echo "== package built with tools/sanitize.Makevars into $work/lib"
# As tools/dev-install.sh, from a private copy of the tree, but without
# R CMD INSTALL's test load: that R would start without the ASan runtime.
rm -rf "$work/pkg" "$work/lib"
mkdir -p "$work/pkg/Zelvo" "$work/lib"
tar --exclude=./build --exclude=./.git --exclude='*.o' --exclude='*.so' -cf - . |
  (cd "$work/pkg/Zelvo" && tar -xf -)
R_MAKEVARS_USER="$root/tools/sanitize.Makevars" MAKEFLAGS=-j$jobs \
  R CMD INSTALL --no-multiarch --no-test-load -l "$work/lib" "$work/pkg/Zelvo" \
  > "$work/install.log" 2>&1 || { tail -40 "$work/install.log"; echo "install failed"; exit 1; }

under_asan() {
  LD_PRELOAD="$runtime" ASAN_OPTIONS=detect_leaks=0:$common_asan R_LIBS="$work/lib" "$@"
}

echo "== R test suite under the sanitizers"
under_asan Rscript tests/run-tests.R > "$work/r-tests.log" 2>&1 || failed="$failed r-tests"
tail -1 "$work/r-tests.log"

echo "== bad-input sweep under the sanitizers"
ZELVO_SWEEP_LOG="$work/sweep.tsv" under_asan Rscript tests/robustness/sweep.R \
  > "$work/sweep.log" 2>&1 || failed="$failed sweep"
tail -1 "$work/sweep.log"

# A report that did not stop its process (or was printed by a child whose
# end the runner did not see) still fails the check.
reports=$(grep -l -E "ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|SUMMARY: (AddressSanitizer|UndefinedBehaviorSanitizer)" \
  "$work/native-tests.log" "$work/r-tests.log" "$work/sweep.log" 2>/dev/null)
if [ -n "$reports" ]; then
  failed="$failed reports-in:$(echo $reports | tr '\n' ' ')"
  for f in $reports; do
    grep -n -m 5 -E "ERROR: |runtime error:|SUMMARY: " "$f"
  done
fi

if [ -n "$failed" ]; then
  echo "check-asan: FAILED:$failed (logs in $work)"
  exit 1
fi
echo "check-asan: clean (native tests, R tests and sweep; logs in $work)"
