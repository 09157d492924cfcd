#!/usr/bin/env bash
# The pauses between marks as the tool itself gives them, apart from how
# fast a terminal reads: the times of its terminal writes of marks, taken by
# the kernel's system-call tracepoints (perf), over whole runs on a real
# pseudo-terminal (script). Not part of the tests; needs perf and the right
# to trace (root, or kernel.perf_event_paranoid <= 1).
#
#   bench/mark_gaps.sh RECORDS ROUNDS TOOL...
#
# Prints for each tool, as medians over the rounds: the longest time between
# two writes of marks, and the longest and the median of the tool's own part
# of those times (what remains when the terminal's reading is left out).
set -euo pipefail
records=$1 rounds=$2
shift 2
tools=()
for tool in "$@"; do tools+=("$(realpath "$tool")"); done
cd "$(dirname "$0")/.."
command -v perf >/dev/null || { echo "mark_gaps: perf is not installed (Debian: linux-perf)" >&2; exit 1; }
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DMALDREK_BENCHMARKS=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target maldrek-sample-users >/dev/null
sample=$PWD/build-bench/maldrek-sample-users
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The gaps of one run: its trace on standard input, the tool's command name
# (as the kernel keeps it, 15 characters) as $1. The marks are the writes of
# 128 bytes or more after "Converting users" (16 bytes) on the terminal,
# which is the descriptor of the tool's first write. Prints the longest time
# between the starts of two writes of marks, and the longest and the median
# of the tool's own part of it: from the end of one such write (which waits
# while the terminal's buffer is full) to the start of the next.
gaps_of() {
  python3 -c '
import sys
comm, fd, on, started, ended, pending, gaps, own = sys.argv[1], None, False, None, None, False, [], []
for line in sys.stdin:
    f = line.split()  # COMM TID TIME: EVENT: fd: FD, buf: BUF, count: COUNT  or  ...: RESULT
    if len(f) < 5 or f[0] != comm: continue
    at = float(f[2].rstrip(":"))
    if f[3].startswith("syscalls:sys_exit_write"):
        if pending: ended, pending = at, False
        continue
    pending = False
    fd = fd or f[5]
    if f[5] != fd: continue
    count = int(f[9], 16)
    on = on or count == 16
    if not on or count < 128: continue
    if started is not None: gaps.append((at - started) * 1000)
    if ended is not None: own.append((at - ended) * 1000)
    started, pending = at, True
own.sort()
print(max(gaps), own[-1], own[len(own) // 2])
' "$1"
}

for ((round = 0; round < rounds; ++round)); do
  n=0
  for tool in "${tools[@]}"; do
    n=$((n + 1))
    folder=$scratch/run
    rm -rf "$folder" && mkdir "$folder"
    (cd "$folder" && "$sample" "$records" >/dev/null)
    sync
    # The answer typed, and the input held open until the run has ended.
    exec 3< <(printf 1; exec sleep 600)
    keys=$!
    (cd "$folder" && perf record -q -o "$scratch/perf.data" -e syscalls:sys_enter_write,syscalls:sys_exit_write -- \
      script -q -e -c "$tool" /dev/null <&3 >/dev/null 2>&1)
    kill "$keys" 2>/dev/null || true
    exec 3<&-
    perf script -i "$scratch/perf.data" -F comm,tid,event,time,trace 2>/dev/null |
      gaps_of "$(basename "$tool" | cut -c1-15)" >>"$scratch/gaps-$n"
  done
done

echo "records $records, $rounds rounds; medians over the rounds (ms)"
printf '%-40s %14s %14s %14s\n' "" "longest pause" "longest own" "median own"
n=0
for tool in "${tools[@]}"; do
  n=$((n + 1))
  python3 -c '
import sys, statistics
rows = [list(map(float, line.split())) for line in open(sys.argv[1])]
print("%-40s %14.2f %14.2f %14.2f" % ((sys.argv[2],) + tuple(statistics.median(c) for c in zip(*rows))))
' "$scratch/gaps-$n" "$tool"
done
