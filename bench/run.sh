#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them: the per-record costs, then
# the whole run against its floor. Not part of the tests. ROUNDS=N sets the
# rounds, SIZES="N ..." the numbers of records, EARLIER=TOOL runs another
# build beside this one, COLD=1 (root) drops the page cache before each run.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DMALDREK_BENCHMARKS=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target record_bench whole_run_bench peak_rss maldrek-convert
echo "== per record"
build-bench/bench/record_bench --benchmark_min_time=0.5
echo "== whole run on $(nproc) CPUs (medians of ${ROUNDS:-7} rounds, the order of commands rotated each round)"
build-bench/bench/whole_run_bench "${ROUNDS:-7}" ${EARLIER:+"$EARLIER"}
if (($(nproc) > 2)); then
  echo "== whole run on 2 CPUs (taskset -c 0,1)"
  taskset -c 0,1 build-bench/bench/whole_run_bench "${ROUNDS:-7}" ${EARLIER:+"$EARLIER"}
fi
