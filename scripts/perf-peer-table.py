#!/usr/bin/env python3
"""Where the Go relay peer's CPU goes during the echo: reads `perf script`
output (fields comm,pid,period,ip,sym; frame-pointer call chains, which Go
keeps and perf's DWARF unwinder loses at Go's stack switches) on standard
input, takes the busiest relay peer process, and charges each sample to the
goroutine it ran on, told by a frame of its chain.

With --wall-ms (the echo's wall time) it also prints each goroutine's busy
share of that time: one above about three quarters is a single goroutine
that the whole echo queues behind.

  perf record -g -e cpu-clock -o OUT -- relay_bench --benchmark_filter=BM_EchoCpp/loss5pct:0
  perf script -i OUT --comm relaypeer-serve -F comm,pid,period,ip,sym |
    perf-peer-table.py --mib 64 --wall-ms 3200
"""
import argparse
import re
import sys

import perf_samples

# (goroutine, frame pattern); the first whose pattern any frame matches wins.
ROLES = [
    ("read loop: receive, open, KCP input, acks out", r"\(\*Listener\)\.(monitor|defaultMonitor|packetInput)|sealConn\)\.ReadFrom"),
    ("stream data into KCP and out", r"\(\*UDPSession\)\.(Write|WriteBuffers)\b"),
    ("KCP timer updates", r"updateTask|\(\*UDPSession\)\.update\b|\(\*updateHeap\)"),
    ("multiplexer", r"xtaci/smux\."),
    ("destination copies", r"main\.serveStream|io\.Copy"),
    ("garbage collection", r"gcBgMarkWorker|gcDrain|bgsweep|bgscavenge"),
    ("scheduler, idle threads", r"runtime\.(mstart|schedule|findRunnable|park_m|mcall)\b"),
]
COMPILED = [(name, re.compile(p)) for name, p in ROLES]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wall-ms", type=float, default=0, help="the echo's wall time in ms")
    ap.add_argument("--mib", type=float, default=0, help="MiB echoed during the recording")
    args = ap.parse_args()
    per_pid = {}
    for fields, frames in perf_samples.samples(sys.stdin):
        # comm pid period
        if len(fields) < 3 or not fields[2].isdigit():
            continue
        role = next((name for name, rx in COMPILED if any(rx.search(f) for f in frames)), "other")
        roles = per_pid.setdefault(fields[1], {})
        roles[role] = roles.get(role, 0) + int(fields[2])
    if not per_pid:
        sys.exit("no relay peer samples")
    roles = max(per_pid.values(), key=lambda r: sum(r.values()))
    total = sum(roles.values())
    head, rule = "| relay peer goroutine | CPU ms |", "|---|---:|"
    if args.mib:
        head, rule = head + " ms/MiB |", rule + "---:|"
    if args.wall_ms:
        head, rule = head + " busy share of the echo |", rule + "---:|"
    print(head)
    print(rule)

    def row(name, p):
        ms = p / 1e6
        r = f"| {name} | {ms:.0f} |"
        if args.mib:
            r += f" {ms / args.mib:.1f} |"
        if args.wall_ms:
            r += f" {100 * ms / args.wall_ms:.0f}% |"
        return r

    for name, p in sorted(roles.items(), key=lambda kv: -kv[1]):
        print(row(name, p))
    print(row("total", total))

if __name__ == "__main__":
    main()
