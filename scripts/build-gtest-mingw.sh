#!/usr/bin/env bash
# Builds GoogleTest (gtest, gmock and their main libraries) for 64-bit Windows
# from Debian's googletest sources in /usr/src/googletest, with our mingw-w64
# toolchain, into a cache outside the checkout:
#
#   ${TARVOSEL_CACHE:-/var/cache/tarvosel}/gtest-mingw-<package version>
#
# with the stable link gtest-mingw pointing at it. Does nothing when that
# cache is already complete.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${TARVOSEL_CACHE:-/var/cache/tarvosel}
src=/usr/src/googletest

version=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || true)
[ -n "$version" ] && [ -d "$src" ] || { echo "gtest-mingw: googletest is not installed (run scripts/setup.sh)"; exit 1; }
dest="$cache/gtest-mingw-$version"
if [ -e "$dest/.complete" ]; then
  ln -sfn "gtest-mingw-$version" "$cache/gtest-mingw"
  echo "gtest-mingw: cached: $dest"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
start=$(date +%s)
mkdir -p "$cache"
stage="$dest.partial"
rm -rf "$stage"
cmake -S "$src" -B "$work/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$dest" \
  -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" -j "$(nproc)" >"$work/build.log" 2>&1 || { tail -n 60 "$work/build.log"; exit 1; }
# Installed under DESTDIR and moved into place in one step, so that an
# interrupted run never leaves a cache that looks complete.
DESTDIR="$work/root" cmake --install "$work/build" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
mv "$work/root$dest" "$stage"
echo "$version" >"$stage/.complete"
rm -rf "$dest"
mv "$stage" "$dest"
ln -sfn "gtest-mingw-$version" "$cache/gtest-mingw"
echo "gtest-mingw: installed $dest in $(( $(date +%s) - start ))s"
