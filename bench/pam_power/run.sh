#!/bin/sh
# Builds and runs the matrix-power benchmark with the package's sources, at
# R's default optimisation (-O2), against the system GSL and its CBLAS.
set -e
out=${1:-build/bench-pam}
mkdir -p "$out"
g++ -std=gnu++17 -O2 -DNDEBUG -Isrc $(gsl-config --cflags) \
  bench/pam_power/pam_power.cpp src/matrix/pam.cpp src/matrix/inverse.cpp \
  src/numeric/gsl_errors.cpp src/numeric/gsl_ptr.cpp \
  $(gsl-config --libs) -o "$out/pam_power"
"$out/pam_power"
