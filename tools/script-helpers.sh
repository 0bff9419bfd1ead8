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

# Says which tree is measured, then builds TARGET of it in BUILD_DIR (Release,
# tests off) with JOBS jobs, quietly.
build_bench_target() {
  local build=$1 jobs=$2 target=$3 dirty=""
  [[ -z "$(git status --porcelain)" ]] || dirty=" plus uncommitted changes"
  echo "tree: $PWD at $(git log -1 --format='%h %s' HEAD)$dirty"
  echo "building (Release, tests off) ..."
  quietly cmake -S . -B "$build" -G Ninja -DKESTREL_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release -DKESTREL_BUILD_BENCH=ON
  quietly cmake --build "$build" -j "$jobs" --target "$target"
}
