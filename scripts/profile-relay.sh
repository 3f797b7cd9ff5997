#!/usr/bin/env bash
# Where the tunnel client's CPU goes under the one-stream echo load of
# relay_bench (against the Go relay peer): records the benchmark with perf
# and prints a table of ms per MiB echoed by category, with the floor
# estimate of the same run next to it; then, from a second recording of the
# same echo and of the Go client's, the Go relay peer's CPU by goroutine
# and how busy each was.
#
#   scripts/profile-relay.sh [BUILD_DIR]     (default build/linux)
#
# Needs perf (linux-perf) and root or kernel.perf_event_paranoid <= 1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/linux}
bench=$build/internal/relay/relay_bench
[[ -x $bench ]] || { echo "no $bench: build the relay_bench target first" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Two echoes of 32 MiB each; DWARF call chains so that user frames are known.
# The floor runs outside the recording: its helper threads would blur the
# echo's categories.
perf record -q --call-graph dwarf,8192 -e cpu-clock -F 1000 -o "$out/perf.data" -- \
  "$bench" --benchmark_filter='BM_EchoCpp/loss5pct:0' 2>&1 | grep -E '^BM_' || true
"$bench" --benchmark_filter='BM_CpuFloor' 2>&1 | grep -E '^BM_' || true
perf script -i "$out/perf.data" --comm relay_bench -F comm,tid,period,ip,sym,dso 2>/dev/null |
  python3 "$here/perf-cpu-table.py" --mib 64
# The relay peer's side of the echo, for our client and for the Go client,
# recorded again with frame-pointer chains: Go keeps frame pointers, and the
# DWARF unwinder stops at Go's stack switches, so its goroutines would not
# be told apart above. What the relay's read loop spends per MiB is what
# each client asks of it.
for client in Cpp Go; do
  line=$(perf record -q -g -e cpu-clock -F 1000 -o "$out/peer.data" -- \
    "$bench" --benchmark_filter="BM_Echo$client/loss5pct:0" 2>&1 | grep -E '^BM_' || true)
  echo "$line"
  # The benchmark prints the mean wall time of its two iterations.
  wall=$(awk '{for (i = 1; i < NF; i++) if ($(i + 1) == "ms") { print $i * 2; exit }}' <<<"$line")
  perf script -i "$out/peer.data" --comm relaypeer-serve -F comm,pid,period,ip,sym 2>/dev/null |
    python3 "$here/perf-peer-table.py" --mib 64 ${wall:+--wall-ms "$wall"}
done
