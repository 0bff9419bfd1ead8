#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo's session: two simulated programmers on a private network, the
# demo host application against them, and the library's trace of it decoded
# into WORK_DIR/trace.txt. tools/demo.sh shows it; tools/compare-demo-trace.sh
# runs it for two builds so that both traces come from the very same session.
#
#   tools/demo-session.sh BIN_DIR WORK_DIR [PORT...]
#
# BIN_DIR holds kestrel-sim, kestrel-demo and kestrel-trace of one build (and
# kestrel-make-image, which writes the image file the demo stores);
# WORK_DIR is emptied first and keeps sim.log, the scrambled trace and trace.txt.
set -euo pipefail
if [[ $# -lt 2 ]]; then
  echo "usage: $0 BIN_DIR WORK_DIR [PORT...]" >&2
  exit 2
fi
tools=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$1" && pwd)
work=$2
shift 2

rm -rf "$work" && mkdir -p "$work"
cd "$work"
"$tools/netns-run" bash -c '
  set -euo pipefail
  bin=$1; shift
  : > sim.log  # the poll below may come before the background start has opened it
  "$bin/kestrel-sim" --no-control \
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
  # An image file to store, when this build has the tool that writes one.
  image=()
  if [[ -x "$bin/kestrel-make-image" ]]; then
    "$bin/kestrel-make-image" demo.img --description "Motor controller 2.2" --blocks 8 --block-bytes 8192
    image=(--image demo.img)
  fi
  "$bin/kestrel-demo" "${image[@]}" "$@"
' demo "$bin" "$@"
"$bin/kestrel-trace" kestrel-demo-trace.out > trace.txt
