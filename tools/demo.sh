#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo: builds the library, runs a small host application against it in a
# private network namespace, and prints the decoded trace it left behind.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target kestrel-demo kestrel-trace >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && "$OLDPWD/tools/netns-run" "$OLDPWD/build/bin/kestrel-demo" "$@")
echo
echo "--- decoded trace (build/bin/kestrel-trace) ---"
build/bin/kestrel-trace "$work/kestrel-demo-trace.out"
