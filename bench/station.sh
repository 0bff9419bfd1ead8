#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The station service side by side with kestrelctl alone (see
# bench/station_bench.py): 32 simulated programmers on one station against
# one programmer run by kestrelctl by itself, as runs per hour (goal: the
# station's at least 0.9 of 32 times one alone), and the station's CPU per
# programmer while it waits: 32 programmers idle, and 32 in runs that last.
# Goal: at most 0.01 of a core each.
#
#   bench/station.sh [BUILD_DIR]
#
# With BUILD_DIR the binaries of that build are measured as they are;
# otherwise they are built to build/bench-station (Release, tests off).
# KESTREL_STATION_RUN_MS (1000: a run's programmer time), KESTREL_STATION_RUNS
# (10 a programmer) and KESTREL_STATION_IDLE_SECONDS (20) change the run;
# KESTREL_JOBS sets the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=tools/script-helpers.sh
source tools/script-helpers.sh

build=${1:-}
if [[ -z "$build" ]]; then
  tools/install-deps.sh
  build=$PWD/build/bench-station
  build_bench_target "$build" "${KESTREL_JOBS:-$(nproc)}" kestrel-station kestrelctl kestrel-sim kestrel-make-image
fi
build=$(cd "$build" && pwd)
tools/netns-run --fresh /usr/bin/python3 bench/station_bench.py "$build/bin" "${KESTREL_STATION_RUN_MS:-1000}" \
  "${KESTREL_STATION_RUNS:-10}" "${KESTREL_STATION_IDLE_SECONDS:-20}"
