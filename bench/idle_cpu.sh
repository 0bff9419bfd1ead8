#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CPU a host spends while it waits: a process connected to 1 and 16
# simulated programmers doing nothing, and `kestrelctl run --wait` on 1
# programmer and a gang of 16, per second of waiting (see bench/idle_cpu.py).
# Goal: at most 0.02 of a core each.
#
#   bench/idle_cpu.sh [BUILD_DIR]
#
# With BUILD_DIR the binaries of that build are measured as they are;
# otherwise they are built to build/bench-idle (Release, tests off).
# KESTREL_IDLE_SECONDS (5) and KESTREL_RUN_SECONDS (5) change the run;
# KESTREL_JOBS sets the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=tools/script-helpers.sh
source tools/script-helpers.sh

build=${1:-}
if [[ -z "$build" ]]; then
  tools/install-deps.sh
  build=$PWD/build/bench-idle
  build_bench_target "$build" "${KESTREL_JOBS:-$(nproc)}" kestrelctl kestrel-sim KXUSBMGR2
fi
build=$(cd "$build" && pwd)
tools/netns-run python3 bench/idle_cpu.py "$build/bin" "$build/lib" \
  "${KESTREL_IDLE_SECONDS:-5}" "${KESTREL_RUN_SECONDS:-5}"
