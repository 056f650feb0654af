#!/bin/sh
# Reads the two logs of `make check-memory`, valgrind's (memcheck's
# records) and R's (the test run), and decides whether the run is clean.
# It fails on
#   - any memcheck error (invalid read or write, use of uninitialised
#     memory, bad free, ...) that tools/valgrind.supp does not suppress;
#   - any block "definitely lost" or "indirectly lost" whose allocation stack
#     passes through Zelvo (Zelvo.so, a zelvo:: function or one of the
#     library's exported routines); R's own leaks at exit are its business;
#   - a test run that failed or did not finish (no "testthat:" summary).
# It prints the offending records and a one-line verdict with the figures.
# Usage: tools/valgrind-verdict.sh build/valgrind.log build/valgrind-tests.log
set -eu
usage="usage: valgrind-verdict.sh VALGRIND_LOG TEST_LOG"
memcheck_log=${1:?$usage}
test_log=${2:?$usage}
for f in "$memcheck_log" "$test_log"; do
  [ -r "$f" ] || { echo "valgrind-verdict: cannot read $f" >&2; exit 2; }
done

awk '
  # A record is a run of non-empty "==PID== " lines; stacks are its
  # "at 0x" / "by 0x" lines.
  function flush(   zelvo) {
    if (n == 0) return
    if (has_stack) {
      zelvo = (text ~ /Zelvo\.so|zelvo::|TKF9[12][A-Za-z0-9_]*|PAMn|R_init_Zelvo/)
      if (first ~ /are definitely lost in loss record/ || first ~ /are indirectly lost in loss record/) {
        if (zelvo) { bad_leaks++; print "---- leak through Zelvo ----"; print text }
        else other_leaks++
      } else if (first ~ /lost in loss record/) {
        if (zelvo) possible_zelvo++
      } else {
        errors++; print "---- memcheck error ----"; print text
      }
    }
    n = 0; has_stack = 0; text = ""; first = ""
  }
  /^==[0-9]+== / {
    line = $0
    sub(/^==[0-9]+== /, "", line)
    if (line ~ /^[ \t]*$/) { flush(); next }
    if (n == 0) first = line
    n++
    text = text $0 "\n"
    if (line ~ /^ +(at|by) 0x/) has_stack = 1
    if (line ~ /^ERROR SUMMARY:/) summaries++
    if (line ~ /^ +definitely lost:/) { definitely = line; sub(/^ +definitely lost: /, "", definitely) }
    if (line ~ /^ +indirectly lost:/) { indirectly = line; sub(/^ +indirectly lost: /, "", indirectly) }
    next
  }
  FILENAME == test_log && /^testthat: [0-9]+ passed, [0-9]+ failed/ { tests = $0; failed = $4 + 0 }
  { flush() }
  END {
    flush()
    verdict = "clean"
    if (errors > 0 || bad_leaks > 0) verdict = "FAILED"
    if (tests == "") { verdict = "FAILED"; tests = "testthat: no summary (R stopped early?)" }
    else if (failed > 0) verdict = "FAILED"
    if (summaries == 0) { verdict = "FAILED"; print "no valgrind summary in the log" }
    printf "valgrind verdict: %s. memcheck errors: %d; leaks through Zelvo: %d definitely/indirectly lost records (%d possibly lost); other leaks ignored: %d records; process totals: definitely lost %s, indirectly lost %s. %s\n", \
      verdict, errors, bad_leaks, possible_zelvo, other_leaks, \
      (definitely == "" ? "0 bytes" : definitely), (indirectly == "" ? "0 bytes" : indirectly), tests
    exit (verdict == "clean" ? 0 : 1)
  }
' test_log="$test_log" "$memcheck_log" "$test_log"
