#!/usr/bin/env bash
# Runs the README's two commands in a clean Debian 12 root, the way a newcomer
# on a fresh machine would, so that a missing install step shows up before it
# lands. Run it (as root) before resolving an issue that adds or changes a
# dependency, a script or a test stage. It is not part of CI: it takes as long
# as both commands together plus a few minutes of package downloads.
#
#   bash scripts/fresh-machine-check.sh [--keep] [--reuse] [--only demo|tests] [DIR]
#
# DIR (default /var/tmp/tarvosel-fresh) is wiped and made anew with
# mmdebstrap --variant=minbase, which reaches the package source through this
# machine's own apt configuration. The committed HEAD is cloned into it (what
# is not committed is not checked). Each command's output goes to
# DIR.<command>.log beside the root and to the terminal; the summary at the
# end gives each command's result and time. --keep leaves the root in place
# for a look inside afterwards; --reuse runs again in a kept root (what the
# first run installed stays installed, the checkout is cloned afresh), which
# checks a fix quickly but is no longer a fresh machine.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

keep=0
reuse=0
only=
while (($#)); do
  case "$1" in
    --keep) keep=1; shift ;;
    --reuse) reuse=1; keep=1; shift ;;
    --only) only=$2; shift 2 ;;
    -*) echo "usage: $0 [--keep] [--reuse] [--only demo|tests] [DIR]" >&2; exit 2 ;;
    *) break ;;
  esac
done
root=${1:-/var/tmp/tarvosel-fresh}

[ "$(id -u)" = 0 ] || { echo "fresh-machine-check: run as root (chroot, mounts)" >&2; exit 1; }
[ -e /dev/net/tun ] || { echo "fresh-machine-check: /dev/net/tun is missing on this machine" >&2; exit 1; }
if ! command -v mmdebstrap >/dev/null; then
  echo "fresh-machine-check: installing mmdebstrap"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap
fi

mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -l "${mounted[i]}" 2>/dev/null || true
  done
  mounted=()
}
cleanup() {
  # Processes started inside (Wine's server, Xvfb, a relay peer) must not
  # keep the root busy.
  if [ -d "$root/proc" ]; then
    for p in /proc/[0-9]*; do
      [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -9 "${p#/proc/}" 2>/dev/null || true
    done
  fi
  unmount_all
  if ((keep == 0)); then rm -rf --one-file-system "$root"; fi
}
trap cleanup EXIT

bind() {  # bind <source> <target inside the root> [extra mount options]
  mkdir -p "$root$2"
  mount --bind "$1" "$root$2"
  mounted+=("$root$2")
}

t0=$SECONDS
if ((reuse)) && [ -x "$root/usr/bin/apt-get" ]; then
  echo "== reusing the root in $root (not a fresh machine any more)"
else
  rm -rf --one-file-system "$root"
  mmdebstrap --variant=minbase bookworm "$root" >"$root.mmdebstrap.log" 2>&1 ||
    { cat "$root.mmdebstrap.log"; exit 1; }
  # The host's apt settings (mirror, proxy, no-expiry for a snapshot mirror)
  # apply inside too, as they would on a freshly provisioned machine here.
  cp /etc/apt/sources.list.d/*.sources "$root/etc/apt/sources.list.d/" 2>/dev/null || true
  [ -e /etc/apt/sources.list ] && cp /etc/apt/sources.list "$root/etc/apt/" || true
  cp /etc/apt/apt.conf.d/* "$root/etc/apt/apt.conf.d/" 2>/dev/null || true
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # Every installed Debian has these two lines; a bare root made by a tool does
  # not, and "localhost" would not resolve.
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
  echo "== root made in $((SECONDS - t0)) s"
fi

# A clean checkout of what is committed, as CI would see it. A reused root
# moves its checkout to HEAD in place and keeps its build folders, so that
# only what changed is built again.
if ((reuse)) && [ -d "$root/root/tarvosel/.git" ]; then
  git -C "$root/root/tarvosel" fetch -q "$here" HEAD
  git -C "$root/root/tarvosel" reset -q --hard FETCH_HEAD
  git -C "$root/root/tarvosel" clean -q -fdx -e /build
else
  rm -rf --one-file-system "$root/root/tarvosel"
  git clone -q --no-hardlinks "$here" "$root/root/tarvosel"
fi

commit=$(git -C "$root/root/tarvosel" rev-parse --short HEAD)

# The root must be a mount point of its own: "ip netns exec" makes "/"
# a slave mount, which fails on a plain folder.
mount --bind "$root" "$root"; mounted+=("$root")
mount --make-private "$root"
mount -t proc proc "$root/proc"; mounted+=("$root/proc")
bind /sys /sys
bind /dev /dev
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts" 2>/dev/null &&
  mounted+=("$root/dev/pts") || true
# ip netns keeps its namespaces under /run/netns and mounts them there; a
# private tmpfs keeps them apart from the host's.
mount -t tmpfs tmpfs "$root/run"; mounted+=("$root/run")
mount -t tmpfs tmpfs "$root/tmp"; mounted+=("$root/tmp")
chmod 1777 "$root/tmp"
mount -t tmpfs tmpfs "$root/dev/shm"; mounted+=("$root/dev/shm")

run_in_root() {  # run_in_root <name> <command>
  local name=$1 cmd=$2 t=$SECONDS rc
  echo "== $name: $cmd"
  # pipefail: the pipeline fails with the command, not with tee.
  if chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash -c "cd /root/tarvosel && $cmd" 2>&1 | tee "$root.$name.log"; then
    rc=0
  else
    rc=$?
  fi
  results+=("$name: exit $rc after $((SECONDS - t)) s (log $root.$name.log)")
  return "$rc"
}

# minbase brings bash, apt and dpkg; everything else must come from the
# project's own scripts.
results=()
status=0
if [ -z "$only" ] || [ "$only" = demo ]; then
  run_in_root demo "bash scripts/demo.sh </dev/null" || status=1
fi
if [ -z "$only" ] || [ "$only" = tests ]; then
  run_in_root tests "bash scripts/test-all.sh" || status=1
fi

echo "== fresh-machine check, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, commit $commit"
printf '   %s\n' "${results[@]}"
echo "   total $((SECONDS - t0)) s"
exit "$status"
