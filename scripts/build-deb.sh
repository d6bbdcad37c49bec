#!/usr/bin/env bash
# Builds the Debian package ws-orvex: an optimised build of the programs for
# /usr (tests left out; debug symbols stripped), installed and packed by CPack, with its
# dependencies computed by dpkg-shlibdeps. Prints the package's path.
#   build-deb.sh [BUILD_DIR]   (default: build-deb in the checkout)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$top/build-deb}"
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DWS_BUILD_TESTS=OFF > "$dir.configure.log" 2>&1 ||
  { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j"$jobs" > "$dir/build.log" 2>&1 || { tail -50 "$dir/build.log"; exit 1; }
rm -f "$dir"/ws-orvex_*.deb
(cd "$dir" && cpack -G DEB > cpack.log 2>&1) || { cat "$dir/cpack.log"; exit 1; }
ls "$dir"/ws-orvex_*.deb
