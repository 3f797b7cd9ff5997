#!/usr/bin/env bash
# The demo: the whole tray program on this machine with the Linux stand-ins.
# Two private network namespaces play the player's PC and the relay's host,
# joined by a veth pair:
#
#   player's PC (tvdemo-<n>-pc)                       relay host (tvdemo-<n>-relay)
#   tarvosel (console tray on stdin/stdout)           discovery server  http://10.200.9.2:8080
#     fetches the signed discovery document  ------>  relay peer (Go)   10.200.9.2:7000
#     tunnel (Noise, KCP+FEC, mux)           ------>    dials the game server
#     TUN stand-in diverts 203.0.113.0/24             game server       203.0.113.7:8000
#     decodes the copy: local player, target HP,        plays a timed fight session
#       buff alerts; tarvosel-overlay draws PNGs
#   game client -> 203.0.113.7:8000
#
# It shows, as it happens, the tray's lines (status, tooltip), the program's
# log, the relay peer's log, the game server's steps and the overlay frames
# the renderer draws;
# then it quits through the tray and says where every artefact is. Needs
# root (namespaces, TUN). Safe to run again: it removes what it made.
#
# Environment (for the end-to-end test; a person needs none of it):
#   DEMO_BUILD  use the programs of this build folder, build nothing
#   DEMO_OUT    keep the artefacts here (default build/linux/demo)
#   DEMO_ARGS   extra arguments for tarvosel (e.g. --health-probe)
set -euo pipefail
cd "$(dirname "$0")/.."
t_start=$(date +%s.%N)

if [ -z "${DEMO_BUILD:-}" ]; then
  bash scripts/setup.sh
  bash scripts/build-linux.sh linux
  cmake --build build/linux --target tarvosel tarvosel-overlay relaypeer gametraffic discoverysign >/dev/null
fi
build=${DEMO_BUILD:-build/linux}
out=${DEMO_OUT:-$build/demo}
server=$build/relaypeer/relaypeer-server
gametraffic=$build/tools/gametraffic/gametraffic
discoverysign=$build/tools/discoverysign/discoverysign
for f in "$server" "$gametraffic" "$discoverysign" "$build/bin/tarvosel" "$build/bin/tarvosel-overlay"; do
  [ -x "$f" ] || { echo "demo: $f was not built" >&2; exit 1; }
done
if [ "$(id -u)" != 0 ] || [ ! -e /dev/net/tun ]; then
  echo "demo: needs root and /dev/net/tun for the namespaces and the TUN stand-in" >&2
  exit 1
fi

pc=tvdemo-$$-pc
rh=tvdemo-$$-relay
work=$(mktemp -d)
mkdir -p "$out"
out=$(cd "$out" && pwd)
# Only what an earlier run left there.
rm -rf "$out/frames" "$out"/{tray.txt,stderr.txt,ostrevan.log,tarvosel-overlay.log,alert.wav,relaypeer.log}
rm -f "$out"/{gameserver.txt,gameclient.txt,discovery.json,timeline.txt}
pids=()
watchers=()
cleanup() {
  for p in "${watchers[@]}" "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${watchers[@]}" "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for ns in "$pc" "$rh"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
# A moment for the timeline: seconds since the demo's start, to the millisecond.
offset() { awk -v a="$t_start" -v b="$1" 'BEGIN { printf "%.3f", b - a }'; }
say() { printf '%6ss  == %s\n' "$(since "$t_start")" "$*"; }
# Shows a growing file line by line with a label, from its first line.
follow() {
  local label=$1 file=$2
  mkdir -p "$(dirname "$file")" && touch "$file"
  tail -n +1 -F "$file" 2>/dev/null | while IFS= read -r line; do
    printf '%6ss  %-6s| %s\n' "$(since "$t_start")" "$label" "$line"
  done &
  watchers+=($!)
}
# wait_for, relay_key
source scripts/run-helpers.sh

say "network: two namespaces joined by a veth pair"
ip netns add "$pc"
ip netns add "$rh"
ip -n "$pc" link set lo up
ip -n "$rh" link set lo up
ip -n "$pc" link add tvd0 type veth peer name tvd1 netns "$rh"
ip -n "$pc" addr add 10.200.9.1/24 dev tvd0
ip -n "$rh" addr add 10.200.9.2/24 dev tvd1
ip -n "$rh" addr add 203.0.113.7/32 dev lo
ip -n "$pc" link set tvd0 up
ip -n "$rh" link set tvd1 up

say "keys: the relay's, and a discovery signing key made for this run (private keys stay in 0600 files)"
server_pub=$(relay_key "$server" "$work")
umask 077
signing_pub=$("$discoverysign" genkey "$work/discovery.key")
umask 022
mkdir -p "$work/www"
printf '{"version":1,"relay":"10.200.9.2:7000","server_pubkey":"%s","proxy_port":0}\n' "$server_pub" >"$work/doc.json"
"$discoverysign" sign "$work/discovery.key" "$work/doc.json" >"$work/www/tarvosel.json"
cp "$work/www/tarvosel.json" "$out/discovery.json"
echo "          relay public key:     $server_pub"
echo "          discovery key:        $signing_pub"
echo "          discovery document:   $(cat "$work/www/tarvosel.json")"

say "relay host: discovery server, relay peer, game server"
ip netns exec "$rh" python3 -m http.server 8080 --bind 10.200.9.2 --directory "$work/www" \
  >"$work/discovery.log" 2>&1 &
pids+=($!)
ip netns exec "$rh" "$server" -listen 10.200.9.2:7000 -key-file "$work/server.key" \
  -capture "203.0.113.0/24 # game servers" >"$out/relaypeer.log" 2>&1 &
pids+=($!)
ip netns exec "$rh" "$gametraffic" serve 203.0.113.7:8000 "$work/session.start" >"$out/gameserver.txt" 2>&1 &
game_server=$!
pids+=($game_server)
wait_for "$out/relaypeer.log" listening 10
wait_for "$out/gameserver.txt" listening 10
for _ in $(seq 1 50); do
  ip netns exec "$rh" python3 -c 'import socket; socket.create_connection(("10.200.9.2", 8080), 1)' 2>/dev/null && break
  sleep 0.1
done
follow game "$out/gameserver.txt"
follow relay "$out/relaypeer.log"

say "player's PC: tarvosel (lines marked tray: its console tray; log: its log file; frame: the overlay's pictures)"
# The programs run from a folder of their own, so their logs ("logs" beside
# each executable) belong to this run.
mkdir -p "$work/bin" "$work/config" "$work/run" "$out/frames"
cp "$build/bin/tarvosel" "$build/bin/tarvosel-overlay" "$work/bin/"
chmod 700 "$work/run"
mkfifo "$work/tray.in"
t_tarvosel=$(now)
# shellcheck disable=SC2086
ip netns exec "$pc" env XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run" \
  TARVOSEL_DISCOVERY_URL=http://10.200.9.2:8080/tarvosel.json \
  TARVOSEL_DISCOVERY_PUBLIC_KEY="$signing_pub" \
  TARVOSEL_WAV_CAPTURE="$out/alert.wav" \
  TARVOSEL_OVERLAY_PNG_DIR="$out/frames" \
  "$work/bin/tarvosel" ${DEMO_ARGS:-} <"$work/tray.in" >"$out/tray.txt" 2>"$out/stderr.txt" &
tarvosel=$!
pids+=($tarvosel)
exec 3>"$work/tray.in"   # the tray's input stays open until we quit
log=$work/bin/logs/ostrevan.log
follow tray "$out/tray.txt"
follow log "$log"
# The frames the stand-in renderer draws, as they land, with what each shows.
python3 scripts/describe-frame.py --watch "$out/frames" "$t_start" &
watchers+=($!)

wait_for "$out/tray.txt" "add quit" 60
wait_for "$log" "redirect up" 60
say "switching \"Target HP overlay\" on through the tray (\"Buff monitor alerts\" is on by default)"
echo hud-overlay-enabled >&3
wait_for "$out/tray.txt" "checked hud-overlay-enabled" 10
sleep 1

say "game client connects to 203.0.113.7:8000: diverted into the tunnel, carried to the game server"
"$gametraffic" session-files "$work"
status=0
ip netns exec "$pc" python3 - "$work/session.c2s.bin" "$work/session.s2c.bin" >"$out/gameclient.txt" 2>&1 <<'PY' || status=1
# The game client: sends its side, reads the server's until the server ends
# the session, and checks it byte for byte.
import socket, sys
send = open(sys.argv[1], "rb").read()
want = open(sys.argv[2], "rb").read()
s = socket.create_connection(("203.0.113.7", 8000), timeout=30)
s.sendall(send)
got = b""
while True:
    b = s.recv(65536)
    if not b:
        break
    got += b
ok = got == want
print(f"game client: sent {len(send)} bytes, received {len(got)} bytes from the server, {'identical' if ok else 'DIFFERENT'}")
sys.exit(0 if ok else 1)
PY
wait "$game_server" || status=1
cat "$out/gameclient.txt"
# One more tooltip refresh, then the tray's Quit.
sleep 2.5
say "quitting through the tray"
t_quit=$(now)
echo quit >&3
exec 3>&-
quit_ok=1
for _ in $(seq 1 100); do kill -0 "$tarvosel" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$tarvosel" 2>/dev/null; then quit_ok=0; fi
wait "$tarvosel" || true
t_end=$(now)
sleep 0.3
left=$(ip netns pids "$pc" | wc -l)
sleep 1  # the watchers show what is left
for p in "${watchers[@]}"; do kill "$p" 2>/dev/null || true; done
watchers=()

cp "$log" "$out/ostrevan.log" 2>/dev/null || true
cp "$work/bin/logs/tarvosel-overlay.log" "$out/" 2>/dev/null || true
{
  echo "tarvosel_start $(offset "$t_tarvosel")"
  # When the game server played its first step (it knows: the diverted
  # connection reaches it only once the tunnel has carried it there).
  echo "session_start $(offset "$(cat "$work/session.start" 2>/dev/null || echo 0)")"
  echo "quit $(offset "$t_quit")"
  echo "exited $(offset "$t_end")"
  echo "processes_left $left"
  echo "bytes_identical $((status == 0))"
} >"$out/timeline.txt"

say "artefacts"
echo "          tray transcript:      $out/tray.txt"
echo "          program log:          $out/ostrevan.log"
echo "          renderer log:         $out/tarvosel-overlay.log"
echo "          overlay frames (PNG): $out/frames/ ($(find "$out/frames" -name '*.png' | wc -l) frames)"
echo "          buff alert (WAV):     $out/alert.wav"
echo "          relay peer log:       $out/relaypeer.log"
echo "          discovery document:   $out/discovery.json"
echo "          timeline:             $out/timeline.txt"
if ((quit_ok == 0)); then
  echo "demo: tarvosel did not end within 10 s of Quit" >&2
  status=1
fi
if ((left != 0)); then
  echo "demo: $left processes were left in the player's namespace" >&2
  status=1
fi
grep -q "tray exiting" "$out/ostrevan.log" || { echo "demo: no \"tray exiting\" in the log" >&2; status=1; }
if [ "$status" -eq 0 ]; then
  echo "demo: the whole program ran; every byte of the game connection arrived unchanged ($(since "$t_start") s)"
else
  echo "demo: FAILED" >&2
fi
exit "$status"
