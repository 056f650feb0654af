#!/bin/sh
# Builds and runs the matrix-power benchmark with the package's sources, at
# R's default optimisation (-O2), against the system GSL and its CBLAS. The
# sources are the numeric and matrix layers of the one list of the core's
# sources, the OBJECTS of src/Makevars.
set -e
out=${1:-build/bench-pam}
mkdir -p "$out"
sources=$(grep -o '[A-Za-z0-9_/]*\.o' src/Makevars | grep -E '^(numeric|matrix)/' |
  sed 's|^\(.*\)\.o$|src/\1.cpp|')
g++ -std=gnu++17 -O2 -DNDEBUG -Isrc $(gsl-config --cflags) \
  bench/pam_power/pam_power.cpp $sources \
  $(gsl-config --libs) -o "$out/pam_power"
"$out/pam_power"
