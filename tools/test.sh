#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the project twice (plain, and with AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs the whole test suite in both, inside a private network namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

jobs=${KESTREL_JOBS:-$(nproc)}
# Most tests wait (on replies, time-outs, other processes) far more than they
# compute, and the end-to-end ones each get a network namespace of their own,
# so ctest runs more of them at once than there are processors.
test_jobs=${KESTREL_TEST_JOBS:-$((2 * jobs))}
# The demo's quick first build may have configured build/ without optimisation.
plain_options=(-DKESTREL_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
sanitize_options=(-DKESTREL_BUILD_TESTS=ON -DKESTREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_tests() {
  tools/netns-run ctest --test-dir "$1" -j "$test_jobs" --output-on-failure --timeout 300
}

status=0
echo "=== plain build (build) ==="
build build "${plain_options[@]}"

# The sanitizer build takes the processor time the waiting plain tests leave;
# at the lowest priority, so that a test woken by a reply is not kept waiting.
echo "=== sanitize build (build-sanitize), beside the plain tests; its output follows them ==="
sanitize_log=$(mktemp)
trap 'rm -f "$sanitize_log"' EXIT
nice -n 19 bash -c "$(declare -f build); jobs=$jobs; build build-sanitize ${sanitize_options[*]}" \
  >"$sanitize_log" 2>&1 &
sanitize_build=$!

echo "=== plain tests ==="
run_tests build || status=1

sanitize_built=0
wait "$sanitize_build" || sanitize_built=$?
echo "=== sanitize build (build-sanitize) ==="
cat "$sanitize_log"
[[ $sanitize_built -eq 0 ]] || exit 1

echo "=== sanitize tests ==="
run_tests build-sanitize || status=1
exit $status
