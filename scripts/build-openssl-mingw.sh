#!/usr/bin/env bash
# Builds static OpenSSL 3 for 64-bit Windows (mingw-w64) from Debian's own
# openssl source package and installs it into a cache outside the checkout:
#
#   ${TARVOSEL_CACHE:-/var/cache/tarvosel}/openssl-mingw-<source version>
#
# with the stable link openssl-mingw pointing at it; cmake/mingw-w64.cmake
# looks there. When the cache for the version is already complete the script
# does nothing, without touching the network.
#
# The deb-src entry lives in a private apt configuration that exists only while
# the source is fetched, so the machine's apt sources and indexes are left
# exactly as they were.
set -euo pipefail

cache=${TARVOSEL_CACHE:-/var/cache/tarvosel}
host=x86_64-w64-mingw32
jobs=$(nproc)

log() { echo "openssl-mingw: $*"; }

# The version the Linux build links (libssl-dev's candidate) is the one to
# mirror on Windows. Worked out from the local apt indexes: no network.
wanted=$(apt-cache policy libssl-dev 2>/dev/null | awk '/Candidate:/ {print $2}')
[ "$wanted" = "(none)" ] && wanted=
if [ -n "$wanted" ] && [ -e "$cache/openssl-mingw-$wanted/.complete" ]; then
  ln -sfn "openssl-mingw-$wanted" "$cache/openssl-mingw"
  log "cached: $cache/openssl-mingw-$wanted"
  exit 0
fi
# A mirror may lack the candidate's source (security pool not mirrored); the
# last run then settled on an older version and noted the candidate it was
# chosen for, so the same indexes need no second fetch.
if [ -e "$cache/openssl-mingw/.complete" ] &&
   [ "$(cat "$cache/openssl-mingw.candidate" 2>/dev/null)" = "${wanted:-none}" ]; then
  log "cached: $(readlink -f "$cache/openssl-mingw")"
  exit 0
fi

for tool in "$host-gcc-posix" "$host-ar" "$host-ranlib" "$host-windres" dpkg-source perl make; do
  command -v "$tool" >/dev/null || { log "missing $tool (run scripts/setup.sh)"; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Private apt state: a deb-src entry for this machine's own suite only.
. /etc/os-release
suite=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}
mkdir -p "$work/apt/parts" "$work/apt/lists/partial" "$work/apt/archives/partial"
cat >"$work/apt/parts/tarvosel-src.sources" <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $suite-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
apt_opts=(
  -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::Etc::SourceParts=$work/apt/parts"
  -o "Dir::State::Lists=$work/apt/lists"
  -o "Dir::Cache::Archives=$work/apt/archives"
  -o "Dir::Cache::pkgcache="
  -o "Dir::Cache::srcpkgcache="
  -o "APT::Sandbox::User=root"
)
log "fetching the openssl source package ($suite)"
apt-get "${apt_opts[@]}" -qq update
mkdir -p "$work/src"
cd "$work/src"
# Newest first: the candidate's version, then whatever else the archive
# offers, taking the first one the mirror actually serves.
mapfile -t offered < <(apt-cache "${apt_opts[@]}" showsrc --only-source openssl |
  awk '/^Version:/ {print $2}' | sort -u)
sorted=()
for v in "${offered[@]}"; do
  i=0
  while ((i < ${#sorted[@]})) && dpkg --compare-versions "${sorted[i]}" gt "$v"; do ((i++)) || true; done
  sorted=("${sorted[@]:0:i}" "$v" "${sorted[@]:i}")
done
version=
tried=" "
for v in ${wanted:+"$wanted"} "${sorted[@]}"; do
  [[ "$tried" == *" $v "* ]] && continue
  tried+="$v "
  if [ -e "$cache/openssl-mingw-$v/.complete" ]; then version=$v; break; fi
  rm -rf ./*
  if apt-get "${apt_opts[@]}" -qq source "openssl=$v" >"$work/fetch.log" 2>&1; then version=$v; break; fi
  log "openssl $v not served by the mirror, trying an older one"
done
[ -n "$version" ] || { log "no openssl source could be fetched"; cat "$work/fetch.log"; exit 1; }
dest="$cache/openssl-mingw-$version"
if [ -e "$dest/.complete" ]; then
  ln -sfn "openssl-mingw-$version" "$cache/openssl-mingw"
  echo "${wanted:-none}" >"$cache/openssl-mingw.candidate"
  log "cached: $dest"
  exit 0
fi
srcdir=$(find . -maxdepth 1 -mindepth 1 -type d -name 'openssl-*' | head -n1)
[ -n "$srcdir" ] || { log "source tree not unpacked"; cat "$work/fetch.log"; exit 1; }
cd "$srcdir"

log "building $version with $jobs jobs"
start=$(date +%s)
mkdir -p "$cache"
stage="$dest.partial"
rm -rf "$stage"
# no-tests/no-module/no-engine keep the build to what we link: libcrypto and
# libssl as static archives. build_libs skips the command-line tool.
./Configure mingw64 no-shared no-tests no-module no-engine \
  --cross-compile-prefix="$host-" CC=gcc-posix CXX=g++-posix \
  --prefix="$dest" --libdir=lib --openssldir="$dest/ssl" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
make -j"$jobs" build_libs >"$work/make.log" 2>&1 || { tail -n 60 "$work/make.log"; exit 1; }
# Installed into a staging folder first (DESTDIR keeps the final prefix in the
# generated files), then moved into place in one step: an interrupted run
# never leaves a cache that looks complete.
make DESTDIR="$work/root" install_dev >"$work/install.log" 2>&1 || { tail -n 40 "$work/install.log"; exit 1; }
mv "$work/root$dest" "$stage"
echo "$version" >"$stage/.complete"
rm -rf "$dest"
mv "$stage" "$dest"
ln -sfn "openssl-mingw-$version" "$cache/openssl-mingw"
echo "${wanted:-none}" >"$cache/openssl-mingw.candidate"
log "installed $dest in $(( $(date +%s) - start ))s"
