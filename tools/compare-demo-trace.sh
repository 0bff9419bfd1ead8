#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the demo's session (tools/demo-session.sh, the one tools/demo.sh shows)
# with a base revision's build and then with the current tree's, decodes both
# traces with each build's own kestrel-trace, blanks out what differs from
# run to run anyway, and compares the rest line for line. A refactoring that
# keeps the library's behaviour keeps its trace.
#
#   tools/compare-demo-trace.sh [BASE_REV]     BASE_REV defaults to 5459a8c
#
# Prints "identical (N lines)" and exits 0, or prints the differences and
# exits 1. The base is a git worktree in build/trace-base (its build folder
# inside), the current tree builds in build/trace-current, and both sessions
# leave their files in build/trace-compare/{base,current}.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

base_rev=${1:-5459a8c}
jobs=${KESTREL_JOBS:-$(nproc)}
# The demo's own build type; tests are not needed for the three targets.
flags=(-G Ninja -DKESTREL_BUILD_TESTS=OFF)
targets=(kestrel-demo kestrel-trace kestrel-sim)

root=$PWD
base_tree=$root/build/trace-base
base_build=$base_tree/build
current_build=$root/build/trace-current
out=$root/build/trace-compare

# shellcheck source=tools/script-helpers.sh
source "$root/tools/script-helpers.sh"

commit=$(tools/rev-worktree.sh "$base_tree" "$base_rev")
quietly cmake -S "$base_tree" -B "$base_build" "${flags[@]}"
quietly cmake --build "$base_build" -j "$jobs" --target "${targets[@]}"
quietly cmake -S . -B "$current_build" "${flags[@]}"
quietly cmake --build "$current_build" -j "$jobs" --target "${targets[@]}"

# What varies between two runs of one build, or between two builds that
# behave alike, and so must not count as a difference. Two runs of one build
# of today's session differ only in the time stamps, and two builds in their
# folders; the other rules cover values the library writes on other paths
# (thread objects, lost acknowledgements, the socket's bind, settings files).
#   - the time stamps [relative r:absolute a] of every line (microseconds);
#   - the build's and the session's folders, which the command line in the
#     trace (and the programmer's echo of it in its debug log) carries;
#   - thread tags, which the kernel hands out;
#   - block numbers, which the library starts at a random value per process;
#   - the local port, which the kernel picks when the socket is bound;
#   - process ids inside temporary file names, and temporary folders.
# Configured waits (such as "timeout=50mS") are behaviour and stay.
# Folders are matched as given and with symbolic links resolved, because the
# command line shows the one and the executable's own path the other.
normalise() {
  local trace=$1 bin=$2 work=$3
  BIN=$(cd "$bin" && pwd) BIN_REAL=$(cd "$bin" && pwd -P) \
  WORK=$(cd "$work" && pwd) WORK_REAL=$(cd "$work" && pwd -P) perl -pe '
    s/^\[\d+r:\d+a\]/[time]/;
    s/\Q$ENV{BIN}\E/<bin>/g;
    s/\Q$ENV{BIN_REAL}\E/<bin>/g;
    s/\Q$ENV{WORK}\E/<work>/g;
    s/\Q$ENV{WORK_REAL}\E/<work>/g;
    s/\[ThreadID=\s*\d+\]/[ThreadID=<tid>]/g;
    s/(block number )[0-9A-Fa-f]+/$1<block>/g;
    s/(\bport:)\d+/$1<port>/g;
    s/(\.tmp\.)\d+/$1<pid>/g;
    s/(\.~)\d+-\d+/$1<pid>-<n>/g;
    s{/tmp/[^\s)]+}{<tmp>}g;
  ' "$trace"
}

# One session with one build's binaries; its printed output goes to a file
# beside the work folder, which the session script empties first.
session() {
  local side=$1 bin=$2
  local work=$out/$side
  mkdir -p "$out"
  if ! tools/demo-session.sh "$bin" "$work" > "$out/$side-session.txt" 2>&1; then
    echo "the $side session failed:" >&2
    cat "$out/$side-session.txt" >&2
    return 1
  fi
  normalise "$work/trace.txt" "$bin" "$work" > "$out/$side-trace.txt"
}

session base "$base_build/bin"
session current "$current_build/bin"

lines=$(wc -l < "$out/current-trace.txt")
if diff -u --label "base $base_rev ($(git rev-parse --short "$commit"))" --label "current tree" \
     "$out/base-trace.txt" "$out/current-trace.txt"; then
  echo "identical ($lines lines)"
  exit 0
fi
echo "the traces differ (normalised: $out/base-trace.txt, $out/current-trace.txt)"
exit 1
