#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the soak workload of the test suite for longer: host processes, each
# against its own simulated programmer behind a relay that sends datagrams
# twice or out of order, inside a network namespace whose firewall drops 5 %
# of the datagrams each way (see bench/soak/soak_driver.h). Prints the calls,
# the failures by error code, the wrong successes, the commands a programmer
# ran twice and the call that came closest to its time budget.
#
#   bench/soak.sh [MINUTES]     (default 5)
#
# KESTREL_SOAK_WORKERS (12) sets the number of host processes, KESTREL_JOBS
# the build's parallelism. The build goes to build/bench-soak (Release, tests
# off). Exits 1 when any of the verdicts of the test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

minutes=${1:-5}
workers=${KESTREL_SOAK_WORKERS:-12}
jobs=${KESTREL_JOBS:-2}
build=$PWD/build/bench-soak

# shellcheck source=tools/script-helpers.sh
source tools/script-helpers.sh

build_bench_target "$build" "$jobs" soak-bench

tools/netns-run "$build/bin/soak-bench" "$minutes" "$workers"
