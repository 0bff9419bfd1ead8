#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times the current tree's library against a base revision's, side by side in
# one run. Both are built with the same flags; one word-command-loop binary
# loads either by path; one simulated programmer serves both; the rounds
# alternate between them (base first in odd rounds, current first in even
# ones) so that a drift in the machine's load falls on both alike. Prints
# each round, both medians and the ratio current/base (below 1: faster).
#
#   bench/compare.sh [BASE_REV]            BASE_REV defaults to 5459a8c
#
# KESTREL_BENCH_OPERATION=prop-set or prop-get times a 100 KB property set or
# get instead of the word command (CALLS then defaults to 200, and the
# instruction count takes 20 against 120 calls).
#
# Wall time per call depends on how busy the machine is. When valgrind is
# installed the script also counts the instructions the host process spends
# per call with each library (callgrind, 200 against 2200 calls, so start-up
# cancels out): a figure that does not move with the machine's load.
#
# KESTREL_BENCH_ROUNDS (5) and KESTREL_BENCH_CALLS (10000) change the run,
# KESTREL_BENCH_PIN=0 lets the scheduler place both processes, and
# KESTREL_JOBS sets the build's parallelism. Builds go to build/bench-base (a git
# worktree of BASE_REV with its build folder inside) and build/bench-current.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

base_rev=${1:-5459a8c}
rounds=${KESTREL_BENCH_ROUNDS:-5}
operation=${KESTREL_BENCH_OPERATION:-word}
case $operation in
  word) default_calls=10000 few_calls=200 many_calls=2200 ;;
  prop-set | prop-get) default_calls=200 few_calls=20 many_calls=120 ;;
  *) echo "KESTREL_BENCH_OPERATION must be word, prop-set or prop-get, not '$operation'" >&2; exit 2 ;;
esac
calls=${KESTREL_BENCH_CALLS:-$default_calls}
jobs=${KESTREL_JOBS:-$(nproc)}
flags=(-G Ninja -DKESTREL_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release)

root=$PWD
base_tree=$root/build/bench-base
base_build=$base_tree/build
current_build=$root/build/bench-current
work=$current_build/run

# shellcheck source=tools/script-helpers.sh
source "$root/tools/script-helpers.sh"

commit=$(tools/rev-worktree.sh "$base_tree" "$base_rev")
dirty=""
[[ -z "$(git status --porcelain)" ]] || dirty=" plus uncommitted changes"
echo "base:    $base_rev = $(git log -1 --format='%h %s' "$commit")"
echo "current: $root at $(git log -1 --format='%h %s' HEAD)$dirty"
echo "building both (Release, tests off) ..."
quietly cmake -S "$base_tree" -B "$base_build" "${flags[@]}"
quietly cmake --build "$base_build" -j "$jobs" --target KestrelControlSDK
quietly cmake -S . -B "$current_build" "${flags[@]}" -DKESTREL_BUILD_BENCH=ON
quietly cmake --build "$current_build" -j "$jobs" --target KestrelControlSDK kestrel-sim word-command-loop

# The simulator and the loop each keep to one processor of their own: left to
# the scheduler, a run now and then lands with the two migrating between
# processors and takes four times as long, which no library change causes.
# KESTREL_BENCH_PIN=0 leaves them free; with one processor there is no choice.
sim_cpu="" loop_cpu=""
if [[ ${KESTREL_BENCH_PIN:-1} != 0 ]]; then
  cpus=()
  IFS=, read -ra ranges <<< "$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)"
  for range in "${ranges[@]}"; do
    for ((cpu = ${range%-*}; cpu <= ${range#*-}; ++cpu)); do cpus+=("$cpu"); done
  done
  if (( ${#cpus[@]} >= 2 )); then
    loop_cpu=${cpus[0]}
    sim_cpu=${cpus[${#cpus[@]} - 1]}
  fi
fi

rm -rf "$work" && mkdir -p "$work"
cd "$work"
tools_dir=$root/tools
"$tools_dir/netns-run" bash -c '
  set -euo pipefail
  sim_bin=$1 loop=$2 base_lib=$3 current_lib=$4 rounds=$5 calls=$6 sim_cpu=$7 loop_cpu=$8 operation=$9
  few=${10} many=${11}
  sim_pin=() loop_pin=()
  [[ -z $sim_cpu ]] || sim_pin=(taskset -c "$sim_cpu")
  [[ -z $loop_cpu ]] || loop_pin=(taskset -c "$loop_cpu")
  : > sim.log
  "${sim_pin[@]}" "$sim_bin" --no-control --programmer "ip=127.0.0.2,name=Bench,model=13,images=Bench image" > sim.log 2>&1 &
  sim=$!
  trap "kill $sim 2>/dev/null; wait $sim 2>/dev/null || true" EXIT
  for _ in $(seq 200); do grep -q "^ready" sim.log && break; sleep 0.05; done
  grep -q "^ready" sim.log || { cat sim.log >&2; exit 1; }

  # Prints the microseconds per call of one run; the whole output stays in the log.
  run() {
    "${loop_pin[@]}" "$loop" "$2" 127.0.0.2 "$calls" "$operation" > "loop-$1-$3.log" 2>&1 || { cat "loop-$1-$3.log" >&2; return 1; }
    awk "/ us\\/call\$/ { print \$(NF-1) }" "loop-$1-$3.log"
  }
  # One uncounted run of each first: the first exchanges after the
  # simulator starts pay for cold caches that neither library causes.
  run base "$base_lib" 0 > /dev/null
  run current "$current_lib" 0 > /dev/null
  : > results.txt
  for round in $(seq "$rounds"); do
    if (( round % 2 == 1 )); then
      b=$(run base "$base_lib" "$round"); c=$(run current "$current_lib" "$round")
    else
      c=$(run current "$current_lib" "$round"); b=$(run base "$base_lib" "$round")
    fi
    [[ -n $b && -n $c ]] || { echo "no figure from round $round" >&2; exit 1; }
    printf "round %d: base %10.3f us/call   current %10.3f us/call\n" "$round" "$b" "$c"
    echo "$b $c" >> results.txt
  done

  # Instructions of the host process per call, independent of the load.
  instructions() {
    valgrind --tool=callgrind --callgrind-out-file="cg-$1-$3.out" "$loop" "$2" 127.0.0.2 "$3" "$operation" > "cg-$1-$3.log" 2>&1 \
      || { cat "cg-$1-$3.log" >&2; return 1; }
    awk "/^summary:/ { print \$2 }" "cg-$1-$3.out"
  }
  : > instructions.txt
  if command -v valgrind > /dev/null; then
    for side in base current; do
      lib=$base_lib; [[ $side == current ]] && lib=$current_lib
      few_count=$(instructions "$side" "$lib" "$few"); many_count=$(instructions "$side" "$lib" "$many")
      echo "$side $(( (many_count - few_count) / (many - few) ))" >> instructions.txt
    done
  fi
' compare "$current_build/bin/kestrel-sim" "$current_build/bin/word-command-loop" \
  "$base_build/lib/libKestrelControlSDK.so" "$current_build/lib/libKestrelControlSDK.so" "$rounds" "$calls" \
  "$sim_cpu" "$loop_cpu" "$operation" "$few_calls" "$many_calls"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
base_median=$(awk '{ print $1 }' results.txt | median)
current_median=$(awk '{ print $2 }' results.txt | median)
what="count_kestrelarcion_images, $calls calls per run, $rounds rounds, one exchange per call"
[[ $operation == word ]] || what="$operation (100 KB), $calls calls per run, $rounds rounds"
echo "$what${sim_cpu:+ (simulator on processor $sim_cpu, loop on $loop_cpu)}"
printf "median:  base %10.3f us/call   current %10.3f us/call\n" "$base_median" "$current_median"
awk -v b="$base_median" -v c="$current_median" 'BEGIN { printf "ratio current/base: %.3f\n", c / b }'
if [[ -s instructions.txt ]]; then
  awk '{ n[$1] = $2 } END { printf "instructions/call: base %d   current %d   ratio current/base: %.3f\n", n["base"], n["current"], n["current"] / n["base"] }' instructions.txt
fi
# Every call waits for two processes to be woken in turn, so other work on
# the machine shows up directly; a wide spread says the ratio is not to be
# trusted, whatever it is.
awk '
  NR == 1 { bmin = bmax = $1; cmin = cmax = $2 }
  { if ($1 < bmin) bmin = $1; if ($1 > bmax) bmax = $1; if ($2 < cmin) cmin = $2; if ($2 > cmax) cmax = $2 }
  END {
    printf "spread:  base %.3f..%.3f   current %.3f..%.3f us/call\n", bmin, bmax, cmin, cmax
    if (bmax > 1.2 * bmin || cmax > 1.2 * cmin)
      print "note: runs of one build differ by more than 20 %; the machine was busy, so run again or raise KESTREL_BENCH_ROUNDS"
  }' results.txt
