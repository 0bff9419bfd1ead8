#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Event to DOM latency of the station page in headless Chromium: builds
# kestrel-station, the simulator and kestrelctl, then runs
# bench/station_page_latency.py inside a private network namespace and prints
# the median, p95 and maximum (goal: p95 <= 250 ms from the station's event
# to the tile showing it).
#
#   bench/station_page_latency.sh [PROGRAMMERS [RUNS]]    (default 8 programmers, 25 runs each)
#
# KESTREL_JOBS sets the build's parallelism. The build goes to build/bench
# (Release, tests off).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh chromium chromium-driver python3-selenium

programmers=${1:-8}
runs=${2:-25}
jobs=${KESTREL_JOBS:-$(nproc)}
build=$PWD/build/bench

# shellcheck source=tools/script-helpers.sh
source tools/script-helpers.sh
build_bench_target "$build" "$jobs" kestrel-station kestrel-sim kestrel-make-image kestrelctl

KESTREL_STATION=$build/bin/kestrel-station KESTREL_SIM=$build/bin/kestrel-sim \
KESTREL_MAKE_IMAGE=$build/bin/kestrel-make-image KESTRELCTL=$build/bin/kestrelctl \
  tools/netns-run /usr/bin/python3 bench/station_page_latency.py --programmers "$programmers" --runs "$runs"
