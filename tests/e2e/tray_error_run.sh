#!/usr/bin/env bash
# The whole tray program once more, this time with a relay that stops: the
# discovery document names as proxy port the port its own server already
# holds, so the tunnel and the capture list come up and then the proxy
# listener cannot open. The tray must show the failure; the run then quits
# through the tray.
#
#   tray_error_run.sh <build dir> <out dir>
#
# Leaves tray.txt (the console tray's lines) and ostrevan.log in <out dir>.
# Runs on loopback; nothing is diverted, since the relay stops before the
# packet diversion opens.
set -euo pipefail
build=$1 out=$2
server=$build/relaypeer/relaypeer-server
discoverysign=$build/tools/discoverysign/discoverysign
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# wait_for, free_port, relay_key
source "$(dirname "$0")/../../scripts/run-helpers.sh"

mkdir -p "$out" "$work/www" "$work/bin" "$work/config" "$work/run"
rm -f "$out/tray.txt" "$out/ostrevan.log"
chmod 700 "$work/run"
relay_port=$(free_port)
http_port=$(free_port)

server_pub=$(relay_key "$server" "$work")
umask 077
signing_pub=$("$discoverysign" genkey "$work/discovery.key")
umask 022
printf '{"version":1,"relay":"127.0.0.1:%s","server_pubkey":"%s","proxy_port":%s}\n' \
  "$relay_port" "$server_pub" "$http_port" >"$work/doc.json"
"$discoverysign" sign "$work/discovery.key" "$work/doc.json" >"$work/www/tarvosel.json"

"$server" -listen "127.0.0.1:$relay_port" -key-file "$work/server.key" -capture "203.0.113.0/24" \
  >"$work/relay.log" 2>&1 &
pids+=($!)
# On every interface, so that the proxy listener (all interfaces, the same
# port) finds it taken.
python3 -m http.server "$http_port" --bind 0.0.0.0 --directory "$work/www" >"$work/http.log" 2>&1 &
pids+=($!)
wait_for "$work/relay.log" listening 10
for _ in $(seq 1 50); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $http_port), 1)" 2>/dev/null && break
  sleep 0.1
done

cp "$build/bin/tarvosel" "$build/bin/tarvosel-overlay" "$work/bin/"
mkfifo "$work/tray.in"
env XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run" \
  TARVOSEL_DISCOVERY_URL="http://127.0.0.1:$http_port/tarvosel.json" \
  TARVOSEL_DISCOVERY_PUBLIC_KEY="$signing_pub" \
  "$work/bin/tarvosel" <"$work/tray.in" >"$out/tray.txt" 2>"$work/stderr.txt" &
tarvosel=$!
pids+=($tarvosel)
exec 3>"$work/tray.in"
status=0
wait_for "$work/bin/logs/ostrevan.log" "relay stopped: " 60 || status=1
# The tray shows it on the next turn of its loop.
wait_for "$out/tray.txt" "tooltip \"ostrevan: error" 10 || status=1
echo quit >&3
exec 3>&-
for _ in $(seq 1 100); do kill -0 "$tarvosel" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$tarvosel" 2>/dev/null; then
  echo "tray_error_run: tarvosel did not end within 10 s of Quit" >&2
  status=1
fi
wait "$tarvosel" || status=1
cp "$work/bin/logs/ostrevan.log" "$out/" 2>/dev/null || true
exit "$status"
