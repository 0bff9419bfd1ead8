#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What recording costs a run: `kestrelctl run --count N` on a simulated
# programmer whose runs take 0 ms, without a log and with an SQLite log (a
# row begun before each start and completed after it), side by side. Rounds
# alternate which goes first, so a drift in the machine's load falls on both;
# prints each round, the median milliseconds per run of each and the median
# of each round's own ratio (goal: the log adds at most 2 % to a run).
#
#   bench/runlog_run_cost.sh [RUNS [ROUNDS]]    (default 300 runs, 7 rounds)
#
# KESTREL_JOBS sets the build's parallelism. The build goes to build/bench
# (Release, tests off); the log to a scratch folder under $TMPDIR.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

runs=${1:-300}
rounds=${2:-7}
jobs=${KESTREL_JOBS:-$(nproc)}
build=$PWD/build/bench

# shellcheck source=tools/script-helpers.sh
source tools/script-helpers.sh
build_bench_target "$build" "$jobs" kestrelctl kestrel-sim

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-run-cost-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

tools_dir=$OLDPWD/tools
"$tools_dir/netns-run" bash -c '
  set -euo pipefail
  source "$1/script-helpers.sh"
  bin=$2 runs=$3 rounds=$4
  start_simulator "$bin" --programmer "ip=127.0.0.2,name=Cost,images=Bench image,busy_ms=0"
  trap "kill $sim 2>/dev/null; wait $sim 2>/dev/null || true" EXIT

  # Milliseconds per run of one kestrelctl process making $runs runs.
  per_run() {
    local start end
    start=$(date +%s%N)
    "$bin/kestrelctl" --quiet run 127.0.0.2 1 --count "$runs" "$@" > /dev/null
    end=$(date +%s%N)
    awk -v ns=$((end - start)) -v n="$runs" "BEGIN { printf \"%.4f\", ns / 1e6 / n }"
  }
  # One uncounted pair: the first runs after the simulator starts pay for cold caches.
  per_run > /dev/null
  per_run --log warm-up.sqlite > /dev/null
  : > results.txt
  for round in $(seq "$rounds"); do
    if (( round % 2 == 1 )); then
      plain=$(per_run); logged=$(per_run --log runs.sqlite)
    else
      logged=$(per_run --log runs.sqlite); plain=$(per_run)
    fi
    printf "round %d: without a log %8.3f ms/run   with an SQLite log %8.3f ms/run\n" "$round" "$plain" "$logged"
    echo "$plain $logged" >> results.txt
  done
  rows=$(python3 -c "import sqlite3; print(sqlite3.connect(\"runs.sqlite\").execute(\"select count(*) from runs where result = '\''PASS'\''\").fetchone()[0])")
  echo "rows recorded: $rows PASS (expected $((runs * rounds)))"
  median() { sort -g | awk "{ v[NR] = \$1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }"; }
  plain=$(awk "{ print \$1 }" results.txt | median)
  logged=$(awk "{ print \$2 }" results.txt | median)
  ratio=$(awk "{ print \$2 / \$1 }" results.txt | median)
  printf "median: without a log %.3f ms/run, with an SQLite log %.3f ms/run\n" "$plain" "$logged"
  awk -v r="$ratio" "BEGIN { printf \"logged/plain (median of the rounds): %.3f   goal <= 1.02\n\", r }"
' run-cost "$tools_dir" "$build/bin" "$runs" "$rounds"
