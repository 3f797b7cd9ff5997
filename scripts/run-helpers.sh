# Shell helpers shared by the demo and the whole-program tests; sourced, not
# run.

# wait_for <file> <text> <seconds>: returns once the file holds the text;
# fails, saying so, when it still does not after that many seconds.
wait_for() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$(basename "$0" .sh): gave up waiting for \"$2\" in $1" >&2
  return 1
}

# free_port: a TCP port on loopback that nobody holds at this moment.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# relay_key <relay peer server> <dir>: a key pair for the relay peer; the
# private key goes to <dir>/server.key (mode 0600), the public key is printed.
relay_key() {
  (
    umask 077
    "$1" -genkey >"$2/server.keys"
    head -n 1 "$2/server.keys" >"$2/server.key"
    sed -n 2p "$2/server.keys"
    rm -f "$2/server.keys"
  )
}
