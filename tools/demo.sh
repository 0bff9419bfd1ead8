#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo: two simulated programmers on a private network, and a small host
# application that finds them, connects, programs a target from a stored
# image, reads the errors with their texts and moves dynamic data; then the
# decoded trace that the library wrote of it.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target kestrel-demo kestrel-trace kestrel-sim >/dev/null

root=$PWD
work=$root/build/demo
rm -rf "$work" && mkdir -p "$work"
cd "$work"
"$root/tools/netns-run" bash -c '
  set -euo pipefail
  root=$1; shift
  "$root/build/bin/kestrel-sim" --no-control \
    --programmer "ip=10.77.0.2,name=Line1,model=13,fw=4.10,images=Motor controller;Gateway,card_images=Field update" \
    --programmer "ip=10.77.0.3,name=Line2,model=1,fw=3.07,images=Legacy board,busy_polls=4,error_code=0x1234,error_addr=0x00C0FFEE" \
    > sim.log 2>&1 &
  sim=$!
  trap "kill $sim 2>/dev/null; wait $sim 2>/dev/null || true" EXIT
  for _ in $(seq 200); do grep -q "^ready" sim.log && break; sleep 0.05; done
  grep -q "^ready" sim.log || { cat sim.log >&2; exit 1; }
  echo "--- simulated programmers (build/bin/kestrel-sim) ---"
  grep "^programmer" sim.log
  echo
  "$root/build/bin/kestrel-demo" "$@"
' demo "$root" "$@"
echo
echo "--- the library's trace of one connect-start-poll-errors cycle (build/bin/kestrel-trace) ---"
"$root/build/bin/kestrel-trace" kestrel-demo-trace.out > trace.txt
sed -n '/External: connectToKestrel(Line2)/,/External: startDynamicDataProgram/p' trace.txt | sed '$d'
echo "(the whole trace: build/demo/trace.txt; the scrambled file: build/demo/kestrel-demo-trace.out)"
