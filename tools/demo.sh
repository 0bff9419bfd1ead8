#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo: two simulated programmers on a private network, driven first by
# kestrelctl as a technician would, then by a small C host application that
# finds them, connects, stores an image and checks it, programs a target from
# it, reads the errors with their texts and moves dynamic data; last the
# decoded trace that the library wrote of that session.
#
# It builds only what it shows, and says what it is doing while it builds.
set -euo pipefail
cd "$(dirname "$0")/.."

stage() { printf '==> %s\n' "$*"; }

stage "[1/4] Checking the Debian packages the build needs (tools/install-deps.sh)"
tools/install-deps.sh

# A first build for the demo leaves out the test suite and the benchmarks,
# and compiles without optimisation or debug information, which takes half
# the time; tools/test.sh builds the usual way. A build folder that is
# already configured keeps its settings.
options=()
note=""
if [[ ! -f build/CMakeCache.txt ]]; then
  options=(-DKESTREL_BUILD_TESTS=OFF -DKESTREL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=None)
  note=", a quick first build: no tests, no optimisation"
fi
stage "[2/4] Configuring build/ (cmake${note})"
log=build/demo-build.log
mkdir -p build
if ! cmake -S . -B build -G Ninja "${options[@]}" > "$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi

targets=(KestrelControlSDK kestrel-sim kestrel-demo kestrel-trace kestrel-make-image)
[[ -f cli/CMakeLists.txt ]] && targets+=(kestrelctl)
stage "[3/4] Compiling ${targets[*]} (the first time takes a few minutes on 2 cores)"
# Ninja's own "[done/total]" lines become one line per fifth of the work; the
# whole output goes to the log and is shown when the build fails.
if ! cmake --build build -j "$(nproc)" --target "${targets[@]}" 2>&1 | tee -a "$log" |
     awk -F'[][/]' '/^\[[0-9]+\/[0-9]+\]/ { step = int($2 * 5 / $3); if (step > shown) { shown = step; printf "    %d%% compiled (%d of %d steps)\n", step * 20, $2, $3; fflush() } }'; then
  tail -n 40 "$log" >&2
  exit 1
fi

stage "[4/4] Running the demo"
echo
if [[ -x build/bin/kestrelctl ]]; then
  tools/demo-kestrelctl.sh build/bin build/demo-kestrelctl
  echo
fi
echo "=== A C host application (examples/demo.c) against the same two programmers, tracing ==="
# The session lives in its own script so that tools/compare-demo-trace.sh
# can run exactly the same one against another build.
tools/demo-session.sh build/bin build/demo "$@"
echo
echo "--- the library's trace of one connect-start-poll-errors cycle (build/bin/kestrel-trace) ---"
sed -n '/External: connectToKestrel(Line2)/,/External: startDynamicDataProgram/p' build/demo/trace.txt | sed '$d'
echo "(the whole trace: build/demo/trace.txt; the scrambled file: build/demo/kestrel-demo-trace.out)"
