#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times storing a 2 MB image on a simulated programmer and comparing it with
# its file through the SDK, against a bare client that replays the very same
# requests, side by side in one run (see bench/image_transfer_bench.cpp).
# Prints each round, the medians in KB/s, the ratio SDK/raw (the goal is at
# least 0.9), the time per exchange and the spread.
#
#   bench/image-transfer.sh [--stand-in]
#
# --stand-in times count_kestrelarcion_images() and getImageDescription()
# instead, which need no image file.
#
# KESTREL_BENCH_ROUNDS (5), KESTREL_BENCH_CALLS (2000, stand-in calls per run)
# and KESTREL_BENCH_PIN (split, same or 0; see the bench) change the run;
# KESTREL_JOBS sets the build's parallelism. The build goes to
# build/bench-image (Release, tests off).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

jobs=${KESTREL_JOBS:-$(nproc)}
build=$PWD/build/bench-image
work=$build/run

# shellcheck source=tools/script-helpers.sh
source tools/script-helpers.sh

dirty=""
[[ -z "$(git status --porcelain)" ]] || dirty=" plus uncommitted changes"
echo "tree: $PWD at $(git log -1 --format='%h %s' HEAD)$dirty"
echo "building (Release, tests off) ..."
quietly cmake -S . -B "$build" -G Ninja -DKESTREL_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release -DKESTREL_BUILD_BENCH=ON
quietly cmake --build "$build" -j "$jobs" --target image-transfer-bench

rm -rf "$work" && mkdir -p "$work"
# The simulator runs inside the bench, so the namespace holds one process.
tools/netns-run "$build/bin/image-transfer-bench" --dir "$work" "$@"
