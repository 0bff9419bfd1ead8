#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the project twice (plain, and with AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs the whole test suite in both, inside a private network namespace.
#
# The stages overlap where one mostly waits: the long tests (LABELS long),
# which wait out lost replies for minutes, start as soon as they are built and
# run while the rest of their build goes on; the sanitizer build runs beside
# the plain tests. Builds run at the lowest priority whenever tests run beside
# them, so that a test woken by a reply is not kept waiting.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

jobs=${KESTREL_JOBS:-$(nproc)}
# Most tests wait (on replies, time-outs, other processes) far more than they
# compute, and the end-to-end ones each get a network namespace of their own,
# so ctest runs more of them at once than there are processors.
# Sanitized tests compute several times more, so they keep one per processor.
test_jobs=${KESTREL_TEST_JOBS:-$((2 * jobs))}
sanitize_test_jobs=${KESTREL_TEST_JOBS:-$jobs}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

stage() {
  echo "=== $* ($((SECONDS / 60)) min $((SECONDS % 60)) s) ==="
}

build() {  # DIR [TARGET]
  nice -n 19 cmake --build "$1" -j "$jobs" ${2:+--target "$2"}
}

run_tests() {  # DIR [CTEST OPTIONS...]
  local dir=$1
  shift
  local parallel=$test_jobs
  [[ $dir == build-sanitize ]] && parallel=$sanitize_test_jobs
  tools/netns-run ctest --test-dir "$dir" -j "$parallel" --output-on-failure --timeout 300 "$@"
}

# Starts DIR's long tests in the background (also from a subshell); holding
# a lock on the way lets finish_long_tests wait for them from anywhere.
start_long_tests() {
  exec 9>"$logs/long-$1.lock"
  flock 9
  (
    result=0
    run_tests "$1" -L long >"$logs/long-$1" 2>&1 9>&- || result=$?
    echo $result >"$logs/long-$1.status"
  ) &
  exec 9>&-
}

finish_long_tests() {
  flock "$logs/long-$1.lock" true
  stage "$1: long tests"
  cat "$logs/long-$1"
  return "$(cat "$logs/long-$1.status")"
}

# The demo's quick first build may have configured build/ without optimisation.
cmake -S . -B build -G Ninja -DKESTREL_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake -S . -B build-sanitize -G Ninja -DKESTREL_BUILD_TESTS=ON -DKESTREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
  >/dev/null

status=0
stage "plain build (build)"
build build kestrel_long_tests
start_long_tests build
build build

stage "sanitize build (build-sanitize), beside the plain tests; its output follows them"
(
  build build-sanitize kestrel_long_tests
  start_long_tests build-sanitize
  build build-sanitize
) >"$logs/sanitize-build" 2>&1 &
sanitize_build=$!

stage "plain tests"
run_tests build -LE long || status=1
finish_long_tests build || status=1

sanitize_built=0
wait "$sanitize_build" || sanitize_built=$?
stage "sanitize build (build-sanitize)"
cat "$logs/sanitize-build"
if [[ $sanitize_built -ne 0 ]]; then
  [[ -f "$logs/long-build-sanitize.lock" ]] && finish_long_tests build-sanitize || true
  exit 1
fi

stage "sanitize tests"
run_tests build-sanitize -LE long || status=1
finish_long_tests build-sanitize || status=1
stage "done"
exit $status
