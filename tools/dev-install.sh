#!/bin/sh
# Builds and installs the package from a private copy of the tree, so that
# several builds (and the in-place object files R would leave in src/) never
# collide. Usage: tools/dev-install.sh [LIBRARY_DIR] [BUILD_DIR]
# Without LIBRARY_DIR the package goes to R's default library.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
lib=${1:-}
work=${2:-$root/build/pkg}
rm -rf "$work"
mkdir -p "$work/Zelvo"
(cd "$root" && tar --exclude=./build --exclude=./.git --exclude='*.o' --exclude='*.so' -cf - .) |
  (cd "$work/Zelvo" && tar -xf -)
jobs=$(nproc 2>/dev/null || echo 2)
# With ZELVO_VIGNETTES=1 the package is installed from the tarball that
# R CMD build makes, so the vignettes are built and installed with it
# (vignette("zelvo", package = "Zelvo") then opens); installing the tree
# directly is faster but leaves them out.
source=$work/Zelvo
if [ "${ZELVO_VIGNETTES:-0}" = 1 ]; then
  (cd "$work" && MAKEFLAGS=-j$jobs R CMD build --no-manual Zelvo)
  source=$(ls "$work"/Zelvo_*.tar.gz)
fi
if [ -n "$lib" ]; then
  mkdir -p "$lib"
  MAKEFLAGS=-j$jobs R CMD INSTALL --no-multiarch -l "$lib" "$source"
else
  MAKEFLAGS=-j$jobs R CMD INSTALL --no-multiarch "$source"
fi
