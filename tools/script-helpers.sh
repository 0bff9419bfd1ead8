# SPDX-License-Identifier: MIT
# Shell helpers the comparison scripts share; source it, do not run it.

# Runs a command and shows its output only when it fails (build output only
# matters when a build fails).
quietly() {
  local log
  log=$(mktemp)
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

# Says which tree is measured, then builds TARGET... of it in BUILD_DIR
# (Release, tests off) with JOBS jobs, quietly.
build_bench_target() {
  local build=$1 jobs=$2 dirty=""
  shift 2
  [[ -z "$(git status --porcelain)" ]] || dirty=" plus uncommitted changes"
  echo "tree: $PWD at $(git log -1 --format='%h %s' HEAD)$dirty"
  echo "building (Release, tests off) ..."
  quietly cmake -S . -B "$build" -G Ninja -DKESTREL_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release -DKESTREL_BUILD_BENCH=ON
  quietly cmake --build "$build" -j "$jobs" --target "$@"
}

# The demo's two programmers: a current one holding two images and a card
# image, and a legacy one whose runs end with an error code.
demo_programmers=(
  --programmer "ip=10.77.0.2,name=Line1,model=13,fw=4.10,images=Motor controller;Gateway,card_images=Field update"
  --programmer "ip=10.77.0.3,name=Line2,model=1,fw=3.07,images=Legacy board,busy_polls=4,error_code=0x1234,error_addr=0x00C0FFEE"
)

# Starts BIN/kestrel-sim with the given programmer options inside the
# current network namespace, its output in sim.log of the current folder,
# and waits for its "ready" line; $sim is its pid.
start_simulator() {
  local bin=$1
  shift
  : > sim.log  # the poll below may come before the background start has opened it
  "$bin/kestrel-sim" --no-control "$@" > sim.log 2>&1 &
  sim=$!
  for _ in $(seq 200); do grep -q "^ready" sim.log && break; sleep 0.05; done
  grep -q "^ready" sim.log || { cat sim.log >&2; return 1; }
}
