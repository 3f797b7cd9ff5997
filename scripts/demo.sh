#!/usr/bin/env bash
# The demo: the whole relay pipeline on this machine with the Linux
# stand-ins. Two private network namespaces play the player's PC and the
# relay's host, joined by a veth pair:
#
#   player's PC (tvdemo-pc)                      relay host (tvdemo-relay)
#   game client -> 203.0.113.7:8000              relay peer (Go) on 10.200.9.2:7000
#     policy rule -> TUN stand-in -> rewrite     game server on 203.0.113.7:8000
#     proxy -> tunnel (Noise, KCP+FEC, mux) ---- veth ---->  relay dials the server
#
# The game client and server exchange the synthetic channel scenario; the
# demo checks that every byte arrived unchanged both ways and shows the
# tunnel's log and the relay's log. Needs root (namespaces, TUN). Safe to
# run again: it removes what it made.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build-linux.sh linux
cmake --build build/linux --target relaypeer tunnelcat noisecheck gametraffic >/dev/null

build=build/linux
server=$build/relaypeer/relaypeer-server
tunnelcat=$build/tools/tunnelcat/tunnelcat
noisecheck=$build/tools/noisecheck/noisecheck
gametraffic=$build/tools/gametraffic/gametraffic
for f in "$server" "$tunnelcat" "$noisecheck" "$gametraffic"; do
  [ -x "$f" ] || { echo "demo: $f was not built" >&2; exit 1; }
done
if [ "$(id -u)" != 0 ] || [ ! -e /dev/net/tun ]; then
  echo "demo: needs root and /dev/net/tun for the namespaces and the TUN stand-in" >&2
  exit 1
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del tvdemo-pc 2>/dev/null || true
  ip netns del tvdemo-relay 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip netns del tvdemo-pc 2>/dev/null || true
ip netns del tvdemo-relay 2>/dev/null || true

echo "== network: two namespaces joined by a veth pair"
ip netns add tvdemo-pc
ip netns add tvdemo-relay
ip -n tvdemo-pc link set lo up
ip -n tvdemo-relay link set lo up
ip -n tvdemo-pc link add tvd0 type veth peer name tvd1 netns tvdemo-relay
ip -n tvdemo-pc addr add 10.200.9.1/24 dev tvd0
ip -n tvdemo-relay addr add 10.200.9.2/24 dev tvd1
ip -n tvdemo-relay addr add 203.0.113.7/32 dev lo
ip -n tvdemo-pc link set tvd0 up
ip -n tvdemo-relay link set tvd1 up

echo "== keys (private keys live in 0600 files, never on a command line)"
umask 077
"$server" -genkey >"$work/server.keys"
head -n 1 "$work/server.keys" >"$work/server.key"
server_pub=$(sed -n 2p "$work/server.keys")
rm -f "$work/server.keys"
"$noisecheck" --genkey "$work/client.key"
echo "relay public key: $server_pub"

echo "== relay peer and game server in the relay host"
ip netns exec tvdemo-relay "$server" -listen 10.200.9.2:7000 -key-file "$work/server.key" \
  -capture "203.0.113.0/24 # game servers" >"$work/relay.log" 2>&1 &
pids+=($!)
mkdir -p "$work/scenario"
"$gametraffic" files "$work/scenario" >/dev/null
cat >"$work/game.py" <<'PY'
# A stand-in game server and client: each side sends its half of the
# scenario, reads the other half and checks it byte for byte. Like the
# game, neither side half-closes: the relay ends a connection when either
# side ends it.
import socket, sys
role, host, port, send_path, want_path = sys.argv[1:6]
send = open(send_path, "rb").read()
want = open(want_path, "rb").read()
if role == "server":
    ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((host, int(port))); ls.listen(1)
    print("ready", flush=True)
    s, _ = ls.accept()
else:
    s = socket.create_connection((host, int(port)), timeout=20)
s.settimeout(20)
s.sendall(send)
got = b""
while len(got) < len(want):
    b = s.recv(65536)
    if not b: break
    got += b
s.close()
ok = got == want
print(f"{role}: sent {len(send)} bytes, received {len(got)} bytes, {'identical' if ok else 'DIFFERENT'}")
sys.exit(0 if ok else 1)
PY
c2s="$work/scenario/channel.c2s.bin"; s2c="$work/scenario/channel.s2c.bin"
ip netns exec tvdemo-relay python3 "$work/game.py" server 203.0.113.7 8000 "$s2c" "$c2s" >"$work/server.out" 2>&1 &
server_pid=$!
pids+=($server_pid)
for _ in $(seq 1 50); do grep -q listening "$work/relay.log" && grep -q ready "$work/server.out" && break; sleep 0.1; done

echo "== tunnel client with packet diversion in the player's PC"
ip netns exec tvdemo-pc "$tunnelcat" --divert --relay 10.200.9.2:7000 --server-pub "$server_pub" \
  --key-file "$work/client.key" >"$work/tunnel.log" 2>&1 &
tunnel_pid=$!
pids+=($tunnel_pid)
for _ in $(seq 1 100); do grep -q "redirect" "$work/tunnel.log" && break; sleep 0.1; done
sleep 1

echo "== game client connects to 203.0.113.7:8000 (diverted into the tunnel)"
status=0
ip netns exec tvdemo-pc python3 "$work/game.py" client 203.0.113.7 8000 "$c2s" "$s2c" || status=1
wait "$server_pid" || status=1
cat "$work/server.out" | grep -v '^ready'

kill -INT "$tunnel_pid" 2>/dev/null || true
wait "$tunnel_pid" 2>/dev/null || true
echo "== tunnel client log"
cat "$work/tunnel.log"
echo "== relay peer log"
cat "$work/relay.log"
if [ "$status" -eq 0 ]; then
  echo "demo: the game connection was carried through the tunnel, every byte unchanged"
else
  echo "demo: FAILED" >&2
fi
exit "$status"
