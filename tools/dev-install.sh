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
if [ -n "$lib" ]; then
  mkdir -p "$lib"
  MAKEFLAGS=-j$jobs R CMD INSTALL --no-multiarch -l "$lib" "$work/Zelvo"
else
  MAKEFLAGS=-j$jobs R CMD INSTALL --no-multiarch "$work/Zelvo"
fi
