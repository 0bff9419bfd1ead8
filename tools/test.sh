#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the project twice (plain, and with AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs the whole test suite in both, inside a private network namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

jobs=${KESTREL_JOBS:-$(nproc)}
status=0
for config in plain sanitize; do
  if [[ $config == plain ]]; then
    dir=build
    # The demo's quick first build may have configured build/ without optimisation.
    options=(-DKESTREL_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  else
    dir=build-sanitize
    options=(-DKESTREL_BUILD_TESTS=ON -DKESTREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
  fi
  echo "=== ${config} build (${dir}) ==="
  cmake -S . -B "$dir" -G Ninja "${options[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== ${config} tests ==="
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  if ! tools/netns-run ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300; then
    status=1
  fi
done
exit $status
