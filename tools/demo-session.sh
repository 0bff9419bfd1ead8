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
  tools=$1 bin=$2; shift 2
  source "$tools/script-helpers.sh"
  start_simulator "$bin" "${demo_programmers[@]}"
  trap "kill $sim 2>/dev/null; wait $sim 2>/dev/null || true" EXIT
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
' demo "$tools" "$bin" "$@"
"$bin/kestrel-trace" kestrel-demo-trace.out > trace.txt
