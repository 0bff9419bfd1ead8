#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times the SDK against a bare client that replays the very same requests,
# and that client against a floor device that answers without work, side by
# side in one run (see bench/sdk_bench.cpp). Prints each round and one table
# of medians: microseconds per exchange for the SDK, the replay and the floor,
# the ratio SDK/replay (what the SDK adds) and replay/floor (what the
# simulator adds), with their goals.
#
#   tools/bench.sh [--only word,prop-set,prop-get,add,compare]
#
# KESTREL_BENCH_ROUNDS (5), KESTREL_BENCH_CALLS (2000 word commands a run),
# KESTREL_BENCH_BULK_CALLS (25 property calls a run) and KESTREL_BENCH_PIN
# (split, same or 0) change the run; KESTREL_JOBS sets the build's
# parallelism. The build goes to build/bench (Release, tests off).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

jobs=${KESTREL_JOBS:-$(nproc)}
build=$PWD/build/bench
work=$build/run

# shellcheck source=tools/script-helpers.sh
source tools/script-helpers.sh

build_bench_target "$build" "$jobs" kestrel-bench

rm -rf "$work" && mkdir -p "$work"
# The simulator and the floor device run inside the bench, so the namespace holds one process.
tools/netns-run "$build/bin/kestrel-bench" --dir "$work" "$@"
