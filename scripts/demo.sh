#!/usr/bin/env bash
# The demo: sets this machine up, builds the Linux programs, starts the test
# relay peer on loopback with a fresh key, and runs one Noise handshake
# against it with a fresh client key, showing both keys and the outcome.
# Safe to run again; everything it makes lives in a temporary folder that is
# removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build-linux.sh linux
# Part of the default build already; named here so the demo says what it needs.
cmake --build build/linux --target relaypeer noisecheck

build=build/linux
server=$build/relaypeer/relaypeer-server
noisecheck=$build/tools/noisecheck/noisecheck
for f in "$server" "$noisecheck"; do
  if [ ! -x "$f" ]; then
    echo "demo: $f was not built" >&2
    exit 1
  fi
done

work=$(mktemp -d)
peer_pid=""
cleanup() {
  if [ -n "$peer_pid" ]; then
    kill "$peer_pid" 2>/dev/null || true
    wait "$peer_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Private keys go into 0600 files and are handed over by path, never on a
# command line.
umask 077
"$server" -genkey >"$work/server.keys"
head -n 1 "$work/server.keys" >"$work/server.key"
server_pub=$(sed -n 2p "$work/server.keys")
rm -f "$work/server.keys"

echo "== starting the relay peer on loopback"
"$server" -listen 127.0.0.1:0 -key-file "$work/server.key" >"$work/server.log" 2>&1 &
peer_pid=$!
addr=""
for _ in $(seq 1 100); do
  addr=$(sed -n 's/.*listening on \([^ ]*\) .*/\1/p' "$work/server.log" | head -n 1)
  [ -n "$addr" ] && break
  if ! kill -0 "$peer_pid" 2>/dev/null; then
    cat "$work/server.log" >&2
    echo "demo: the relay peer did not start" >&2
    exit 1
  fi
  sleep 0.1
done
if [ -z "$addr" ]; then
  echo "demo: the relay peer did not start listening" >&2
  exit 1
fi
echo "relay peer listening on $addr"
echo "server public key: $server_pub"

echo "== client key"
"$noisecheck" --genkey "$work/client.key"

echo "== handshake"
status=0
"$noisecheck" --relay "$addr" --server-pub "$server_pub" --key-file "$work/client.key" || status=$?

sleep 0.2
echo "== relay peer log"
cat "$work/server.log"

if [ "$status" -eq 0 ]; then
  echo "demo: handshake succeeded"
else
  echo "demo: handshake FAILED" >&2
fi
exit "$status"
