#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo: two simulated programmers on a private network, and a small host
# application that finds them, connects, stores an image and checks it,
# programs a target from it, reads the errors with their texts and moves dynamic data; then the
# decoded trace that the library wrote of it.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target kestrel-demo kestrel-trace kestrel-sim kestrel-make-image >/dev/null

# The session lives in its own script so that tools/compare-demo-trace.sh
# can run exactly the same one against another build.
tools/demo-session.sh build/bin build/demo "$@"
echo
echo "--- the library's trace of one connect-start-poll-errors cycle (build/bin/kestrel-trace) ---"
sed -n '/External: connectToKestrel(Line2)/,/External: startDynamicDataProgram/p' build/demo/trace.txt | sed '$d'
echo "(the whole trace: build/demo/trace.txt; the scrambled file: build/demo/kestrel-demo-trace.out)"
