#!/usr/bin/env bash
# tarvosel.exe under Wine, as far as this machine lets it go: a discovery
# override pointing at a local HTTP server, the Go relay peer on loopback.
# The program must load and verify the document, create its key in the
# credential store, read its switches from the registry, establish the
# tunnel and fetch the capture list over the real Winsock code, then stop
# relaying because WinDivert.dll is absent: "relay stopped: ..." naming the
# DLL in its log, no start-up box, and a clean end when told to quit. A
# second start must find the same key in the credential store.
#
#   wine_program_test.sh <tarvosel.exe> <tarvosel-overlay.exe> <wine_tray_quit.exe> <source dir> <work dir>
#
# Exit 77 (ctest: skipped) when Wine, Go, python3 or openssl is missing.
set -uo pipefail
exe=$1 overlay_exe=$2 quit_exe=$3 src=$4 work=$5

# Wine needs an X display for the tray's windows: a virtual one when none is set.
if [ -z "${DISPLAY:-}" ] && [ -z "${WINE_PROGRAM_TEST_XVFB:-}" ] && command -v xvfb-run >/dev/null; then
  WINE_PROGRAM_TEST_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$@"
fi

wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine || true)
for need in "$wine" "$(command -v go)" "$(command -v python3)" "$(command -v openssl)"; do
  if [ -z "$need" ] || [ ! -x "$need" ]; then
    echo "wine_program_test: needs Wine, Go, python3 and openssl; skipped"
    exit 77
  fi
done
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=wineserver
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

rm -rf "$work"
# The Go build cache stays between runs, beside the work folder.
gowork=$work.go
mkdir -p "$work/bin" "$work/www" "$gowork"
export WINEPREFIX=$work/prefix
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  "$wineserver" -k 2>/dev/null || true
}
trap cleanup EXIT
fail() { echo "wine_program_test: FAIL: $*"; status=1; }
status=0

# The relay peer, built from its Go source as the Linux build does
# (Debian's Go libraries, GOPATH mode, nothing fetched).
server=$gowork/relaypeer-server
GO111MODULE=off GOENV=off GOFLAGS= GOPATH=$gowork/path:/usr/share/gocode GOCACHE=$gowork/cache \
  go build -o "$server" "$src/tests/relaypeer/server/main.go" || { echo "relay peer build failed; skipped"; exit 77; }

# free_port, relay_key
source "$src/scripts/run-helpers.sh"
relay_port=$(free_port)
http_port=$(free_port)

server_pub=$(relay_key "$server" "$work")
umask 077
openssl genpkey -algorithm ed25519 -out "$work/signing.pem" 2>/dev/null
signing_pub=$(openssl pkey -in "$work/signing.pem" -pubout -outform DER | tail -c 32 | base64)
umask 022
# The canonical form of this document (ASCII, no characters that need
# escaping) is what Python writes with sorted keys and no blanks, plus a
# line feed.
python3 - "$server_pub" "$relay_port" >"$work/payload" <<'PY'
import json, sys
print(json.dumps({"version": 1, "relay": "127.0.0.1:" + sys.argv[2], "server_pubkey": sys.argv[1],
                  "proxy_port": 0}, sort_keys=True, separators=(",", ":")))
PY
sig=$(openssl pkeyutl -sign -inkey "$work/signing.pem" -rawin -in "$work/payload" | base64 -w0)
python3 - "$work/payload" "$sig" >"$work/www/tarvosel.json" <<'PY'
import json, sys
doc = json.loads(open(sys.argv[1]).read())
doc["signature"] = sys.argv[2]
print(json.dumps(doc))
PY

"$server" -listen "127.0.0.1:$relay_port" -key-file "$work/server.key" -capture "203.0.113.0/24" \
  >"$work/relay.log" 2>&1 &
pids+=($!)
python3 -m http.server "$http_port" --bind 127.0.0.1 --directory "$work/www" >"$work/http.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do grep -q listening "$work/relay.log" && break; sleep 0.1; done

sh "$src/cmake/wine-prefix-init.sh" "$wine"
# The switches, as the registry holds them: the HP overlay on, so the
# renderer must start; the alerts off.
"$wine" reg add 'HKCU\Software\tarvosel' /v hud-overlay-enabled /t REG_DWORD /d 1 /f >/dev/null 2>&1
"$wine" reg add 'HKCU\Software\tarvosel' /v buff-monitor-alerts-enabled /t REG_DWORD /d 0 /f >/dev/null 2>&1
cp "$exe" "$overlay_exe" "$work/bin/"
log=$work/bin/logs/ostrevan.log

# One run: start, wait for the relay to stop, quit, wait for the end.
run_once() {
  local n=$1
  : >"$work/run$n.out"
  TARVOSEL_DISCOVERY_URL="http://127.0.0.1:$http_port/tarvosel.json" \
  TARVOSEL_DISCOVERY_PUBLIC_KEY="$signing_pub" \
    "$wine" "$work/bin/tarvosel.exe" >"$work/run$n.out" 2>&1 &
  local pid=$!
  pids+=($pid)
  local i
  for ((i = 0; i < 900; i++)); do
    grep -q "relay stopped: " "$log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "relay stopped: " "$log" 2>/dev/null || fail "run $n: no \"relay stopped: \" within 90 s"
  sleep 1
  # "Quit", the last menu item: status, separator, "View log", "Copy public
  # key", the three switches, "Start at logon", then "Quit" (id 9).
  "$wine" "$quit_exe" 9 || fail "run $n: could not click Quit"
  for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    fail "run $n: tarvosel.exe did not end within 10 s of being told to quit"
    "$wine" taskkill /f /im tarvosel.exe >/dev/null 2>&1
  fi
  wait "$pid"
  echo "run $n: exit code $?"
  cp "$log" "$work/ostrevan.run$n.log"
  rm -f "$log"
}

run_once 1
run_once 2

echo "---- log of the first run"
cat "$work/ostrevan.run1.log"
echo "---- relay peer"
cat "$work/relay.log"

l1=$work/ostrevan.run1.log
grep -q "relay stopped: .*WinDivert.dll" "$l1" || fail "the relay's end does not name WinDivert.dll"
grep -q "tray exiting" "$l1" || fail "no \"tray exiting\" in the log"
grep -q "capture list" "$l1" || fail "no capture-list line in the log"
grep -q "capture list served" "$work/relay.log" || fail "the relay peer served no capture list"
# The same client key both times: made once, then read from the credential store.
mapfile -t clients < <(grep -o 'client=[A-Za-z0-9+/=]*' "$work/relay.log" | sort -u)
[ "${#clients[@]}" -ge 1 ] || fail "no handshake reached the relay peer"
[ "${#clients[@]}" -le 1 ] || fail "the second run used another client key: ${clients[*]}"
# The stored switch started the renderer.
[ -s "$work/bin/logs/tarvosel-overlay.log" ] || fail "the renderer never started (switch not read?)"
if [ "$status" -eq 0 ]; then echo "wine_program_test: ok"; fi
exit "$status"
