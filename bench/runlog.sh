#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The run log's costs: begin + finish per run on an SQLite file (goal: insert
# p99 <= 2 ms), and serial-number allocations per second with 8 concurrent
# writers on SQLite and on a PostgreSQL server started for the purpose
# (tools/pg-test-server.sh: a local socket, and fsync off, so its figures
# show the locking and the round trips rather than a disk).
#
#   bench/runlog.sh [RUNS [EACH]]    (default 2000 runs; 8 writers x 500)
#
# KESTREL_JOBS sets the build's parallelism. The build goes to build/bench-runlog
# (Release, tests off); the SQLite files go to a scratch folder under $TMPDIR.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

runs=${1:-2000}
each=${2:-500}
jobs=${KESTREL_JOBS:-$(nproc)}
build=$PWD/build/bench-runlog

# shellcheck source=tools/script-helpers.sh
source tools/script-helpers.sh
build_bench_target "$build" "$jobs" runlog_bench

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-runlog-bench-XXXXXX")
server=$(mktemp -d /tmp/kestrel-pg-bench-XXXXXX)
cleanup() {
  tools/pg-test-server.sh stop "$server" || true
  rm -rf "$scratch" "$server"
}
trap cleanup EXIT

bench=$build/bin/runlog_bench
"$bench" runs "$scratch/runs.sqlite" "$runs"
echo
"$bench" allocations "$scratch/allocations.sqlite" 8 "$each"
echo
url=$(tools/pg-test-server.sh start "$server")
"$bench" runs "$url" "$runs"
echo
"$bench" allocations "$url" 8 "$each"
