#!/usr/bin/env python3
"""Where a tunnel client's CPU goes: reads `perf script` output (samples with
call chains, fields comm,tid,period,ip,sym,dso) on standard input and prints
the share of each category, and its milliseconds per MiB when --mib is given
(CPU milliseconds are the sampled periods, nanoseconds for cpu-clock).

Each sample is charged to the first frame, from the leaf up, that a rule
below matches; samples no rule claims are "other (session glue, threads)",
and samples of the benchmark's own set-up (EXCLUDE) are left out.

  perf record -g -e cpu-clock -o OUT -- PROGRAM ...
  perf script -i OUT --comm NAME -F comm,tid,period,ip,sym,dso | perf-cpu-table.py --mib 64
"""
import argparse
import re
import sys

import perf_samples

# (category, dso pattern or None, symbol pattern); the first match wins.
RULES = [
    ("sealing/opening (AEAD)", r"libcrypto", r""),
    ("sealing/opening (AEAD)", None, r"noisetun::(CipherState|securePeer|cipher)"),
    ("error correction (RS)", None, r"kcp::(gf::|ReedSolomon|Fec)"),
    ("KCP", None, r"kcp::Kcp::"),
    ("multiplexer", None, r"smux::"),
    ("copies (memcpy/memset)", r"libc", r"mem(move|cpy|set)"),
    ("wake-ups and locks", None, r"futex|pthread_cond|lll_lock|lll_unlock|pthread_mutex|sched_yield"),
    ("syscalls: datagram send", None, r"sendmmsg|sendmsg|sendto|__sys_sendto"),
    ("syscalls: datagram receive", None, r"recvmmsg|recvmsg|recvfrom"),
    ("page faults, memory", r"kernel", r"exc_page_fault|sys_mmap|sys_munmap|sys_madvise|sys_brk"),
    ("page faults, memory", r"libc", r"malloc|free|_int_|madvise|munmap|mmap"),
    ("clock reads", None, r"clock_gettime|vdso"),
]
# Claimed only when no rule above matches any frame of the sample.
FALLBACK = [
    ("syscalls: other", None, r"do_syscall_64|entry_SYSCALL"),
]
# The benchmark's own set-up, outside its CPU window: not counted.
EXCLUDE = re.compile(r"BM_CpuFloor|_M_fill_initialize|relaypeer::|EchoProcess|_dl_|execve|posix_spawn")
COMPILED = [(c, re.compile(d) if d else None, re.compile(s)) for c, d, s in RULES]
COMPILED_FALLBACK = [(c, re.compile(d) if d else None, re.compile(s)) for c, d, s in FALLBACK]
SYM_DSO = re.compile(r"^(.*?)\s+\((.*)\)\s*$")
OTHER = "other (session glue, threads)"


def first_match(frames, rules):
    for sym, dso in frames:
        for cat, dre, sre in rules:
            if dre is not None and not dre.search(dso):
                continue
            if sre.pattern and not sre.search(sym):
                continue
            return cat
    return None


def classify(frames):
    if any(EXCLUDE.search(sym) for sym, _ in frames):
        return None
    return first_match(frames, COMPILED) or first_match(frames, COMPILED_FALLBACK) or OTHER


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=float, default=0, help="MiB moved during the recording")
    args = ap.parse_args()
    totals, total = {}, 0
    for fields, chain in perf_samples.samples(sys.stdin):
        period = int(fields[-1]) if fields and fields[-1].isdigit() else 1
        frames = [m.groups() for m in map(SYM_DSO.match, chain) if m]
        cat = classify(frames)
        if cat:
            totals[cat] = totals.get(cat, 0) + period
            total += period
    if not total:
        sys.exit("no samples")
    print("| category | share | ms/MiB |" if args.mib else "| category | share |")
    print("|---|---:|---:|" if args.mib else "|---|---:|")
    for cat, p in sorted(totals.items(), key=lambda kv: -kv[1]):
        row = f"| {cat} | {100 * p / total:.1f}% |"
        if args.mib:
            row += f" {p / 1e6 / args.mib:.2f} |"
        print(row)
    tail = f"| total | 100% | {total / 1e6 / args.mib:.2f} |" if args.mib else "| total | 100% |"
    print(tail)


if __name__ == "__main__":
    main()
