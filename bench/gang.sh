#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Gang programming against one programmer: `kestrelctl run --wait` on one
# simulated programmer, on four at once (one worker process each), and on
# the same four one after another, in alternating rounds inside one private
# network namespace. Every simulated run takes KESTREL_GANG_RUN_MS (2000) of
# programmer time, as a real target's programming would. Prints each round,
# the medians and the ratio four-at-once / one (goal: below 1.5).
#
#   bench/gang.sh [ROUNDS]      (default 5)
#
# KESTREL_JOBS sets the build's parallelism. The build goes to build/bench-gang
# (Release, tests off).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

rounds=${1:-5}
jobs=${KESTREL_JOBS:-$(nproc)}
run_ms=${KESTREL_GANG_RUN_MS:-2000}
build=$PWD/build/bench-gang
work=$build/run

# shellcheck source=tools/script-helpers.sh
source tools/script-helpers.sh

build_bench_target "$build" "$jobs" kestrelctl kestrel-sim

root=$PWD
rm -rf "$work" && mkdir -p "$work"
cd "$work"
"$root/tools/netns-run" bash -c '
  set -euo pipefail
  tools=$1 bin=$2 rounds=$3 run_ms=$4
  source "$tools/script-helpers.sh"
  programmers=()
  for n in 2 3 4 5; do
    programmers+=(--programmer "ip=10.77.0.$n,name=Gang$n,model=13,images=Board,busy_ms=$run_ms")
  done
  start_simulator "$bin" "${programmers[@]}"
  trap "kill $sim 2>/dev/null; wait $sim 2>/dev/null || true" EXIT

  # Milliseconds one kestrelctl command line takes; it must succeed.
  time_ms() {
    local start end
    start=$(date +%s%N)
    "$bin/kestrelctl" --quiet run --wait --timeout 60 "$@" 1 > /dev/null
    end=$(date +%s%N)
    echo $(((end - start) / 1000000))
  }
  one() { time_ms --port Gang2; }
  gang() { time_ms --port Gang2 --port Gang3 --port Gang4 --port Gang5; }
  serial() {
    local total=0
    for n in 2 3 4 5; do total=$((total + $(time_ms --port Gang$n))); done
    echo $total
  }
  median() { sort -n | awk "{ v[NR] = \$1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }"; }

  echo "each simulated run takes ${run_ms} ms of programmer time; milliseconds per command line:"
  printf "%-6s %10s %14s %18s\n" round one four-at-once four-one-by-one
  : > one.txt; : > gang.txt; : > serial.txt
  for ((r = 1; r <= rounds; ++r)); do
    # Alternate which goes first, so a warming machine favours neither.
    if ((r % 2)); then a=$(one); b=$(gang); else b=$(gang); a=$(one); fi
    c=$(serial)
    echo "$a" >> one.txt; echo "$b" >> gang.txt; echo "$c" >> serial.txt
    printf "%-6s %10s %14s %18s\n" "$r" "$a" "$b" "$c"
  done
  m1=$(median < one.txt); m4=$(median < gang.txt); ms=$(median < serial.txt)
  printf "%-6s %10s %14s %18s\n" median "$m1" "$m4" "$ms"
  awk -v one="$m1" -v gang="$m4" -v serial="$ms" "BEGIN {
    printf \"four at once / one: %.2f (goal: below 1.50); one by one / one: %.2f\n\", gang / one, serial / one
    exit (gang / one < 1.5) ? 0 : 1 }"
' gang "$root/tools" "$build/bin" "$rounds" "$run_ms"
