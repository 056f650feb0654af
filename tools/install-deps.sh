#!/bin/sh
# Installs, from Debian's packages, whatever Zelvo needs to build, test,
# benchmark and document itself, skipping what is already there.
# Usage: tools/install-deps.sh [cluster|bench]
# With "cluster", also the single-node SLURM (and MUNGE, its authentication)
# that `make check-cluster` starts. With "bench", also the simulator and the
# aligner and tree builder that bench/trees.R compares with (INDELible,
# MAFFT, FastTree); the package itself needs none of them.
set -eu
packages="r-base-dev libgsl-dev r-cran-testthat r-cran-knitr r-cran-rmarkdown pandoc
  r-cran-roxygen2 r-bioc-biostrings r-cran-ape r-cran-phangorn r-cran-seqinr
  r-bioc-biocparallel r-cran-snow r-cran-batchtools r-cran-cli r-cran-progressr r-cran-parallelly paml
  r-bioc-rhdf5 r-bioc-hdf5array
  cmake g++ googletest libgtest-dev libbenchmark-dev valgrind clang libclang-rt-14-dev qpdf"
if [ "${1:-}" = cluster ]; then
  packages="$packages slurmctld slurmd slurm-client munge"
fi
if [ "${1:-}" = bench ]; then
  packages="$packages indelible mafft fasttree"
fi
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
fi
