#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo's first part: kestrelctl against the demo's two simulated
# programmers, as a technician would try it. Each command is shown before
# its output, with its exit code when that is not 0.
#
#   tools/demo-kestrelctl.sh BIN_DIR WORK_DIR
set -euo pipefail
if [[ $# -ne 2 ]]; then
  echo "usage: $0 BIN_DIR WORK_DIR" >&2
  exit 2
fi
tools=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$1" && pwd)
work=$2
rm -rf "$work" && mkdir -p "$work"
cd "$work"
"$tools/netns-run" bash -c '
  set -euo pipefail
  tools=$1 bin=$2
  source "$tools/script-helpers.sh"
  start_simulator "$bin" "${demo_programmers[@]}"
  trap "kill $sim 2>/dev/null; wait $sim 2>/dev/null || true" EXIT
  "$bin/kestrel-make-image" demo.img --description "Motor controller 2.2" --blocks 8 --block-bytes 8192 > /dev/null

  meaning=([1]="device error" [2]="usage error" [3]="not found" [4]="time-out" [5]="input error")
  # Shows the command line, runs it, and names a non-zero exit code.
  show() {
    echo "\$ kestrelctl $*"
    local status=0
    "$bin/kestrelctl" "$@" || status=$?
    ((status == 0)) || echo "(exit code $status: ${meaning[$status]:-unexpected})"
    echo
  }
  echo "=== kestrelctl (build/bin/kestrelctl) against two simulated programmers ==="
  echo
  show list
  show info Line1
  show add Line1 demo.img --replace
  show images Line1
  show run Line1 3 --wait
  echo "# Line2 finishes its run with an error: finished is not passed, so the result is FAIL, with the error."
  show run Line2 1 --wait
  echo "# Both at once, one worker process each, and a summary:"
  show run --wait --port Line1 --port Line2 1
  show --json images Line1
  show info Line9
' demo "$tools" "$bin"
