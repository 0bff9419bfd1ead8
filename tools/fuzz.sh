#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets in build-fuzz and runs each for SECONDS
# seconds (default 600), one after another, inside a private network
# namespace. Each run starts from a working copy of its seed corpus
# (build-fuzz/corpus/<target>, seeded from fuzz/corpus/<target>) so the
# repository's corpora stay small; what a run finds lands in
# build-fuzz/findings/<target>, its log in build-fuzz/logs/<target>.log.
# Exits non-zero when any target found something. NAMEs (such as
# link_reply) run only those targets.
#
#   tools/fuzz.sh [SECONDS] [NAME...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
if [[ ! $seconds =~ ^[0-9]+$ || $seconds -eq 0 ]]; then
  echo "usage: tools/fuzz.sh [SECONDS] [NAME...]" >&2
  exit 2
fi
shift $(( $# > 0 ? 1 : 0 ))
sources=()
if [[ $# -eq 0 ]]; then
  sources=(fuzz/*_fuzz.cpp)
else
  for name in "$@"; do
    [[ -f fuzz/${name}_fuzz.cpp ]] || { echo "no fuzz target named $name (see fuzz/*_fuzz.cpp)" >&2; exit 2; }
    sources+=("fuzz/${name}_fuzz.cpp")
  done
fi

# libFuzzer comes with clang's runtime libraries, which Debian packages
# apart from the compiler; a one-line target shows whether both are there.
fuzzer_links() {
  local probe
  probe=$(mktemp -d)
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe/probe.cpp"
  local status=0
  clang++ -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1 || status=$?
  rm -rf "$probe"
  return "$status"
}

fuzz_packages=()
if ! command -v clang++ >/dev/null || ! fuzzer_links; then
  fuzz_packages=(clang)
  if command -v clang++ >/dev/null; then
    fuzz_packages+=("libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev")
  else
    fuzz_packages+=(libclang-rt-dev)
  fi
fi
tools/install-deps.sh "${fuzz_packages[@]}"
if ! fuzzer_links; then
  echo "clang cannot link a libFuzzer target (packages: ${fuzz_packages[*]:-clang libclang-rt-dev})" >&2
  exit 1
fi

build=build-fuzz
jobs=${KESTREL_JOBS:-2}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DKESTREL_FUZZ=ON -DKESTREL_BUILD_TESTS=OFF >/dev/null
mkdir -p "$build/logs"
if ! ninja -C "$build" -j "$jobs" kestrel_fuzz_targets >"$build/logs/build.log" 2>&1; then
  grep -E -A8 'FAILED|error' "$build/logs/build.log" | head -n 60 >&2
  echo "the fuzz targets did not build (whole log: $build/logs/build.log)" >&2
  exit 1
fi

mkdir -p "$build/logs"
rows=()
found=0
for source in "${sources[@]}"; do
  name=$(basename "$source" _fuzz.cpp)
  binary="$build/bin/fuzz_$name"
  corpus="$build/corpus/$name"
  findings="$build/findings/$name"
  log="$build/logs/$name.log"
  mkdir -p "$corpus"
  rm -rf "$findings"
  mkdir -p "$findings"
  if [[ -d fuzz/corpus/$name ]]; then
    cp -n fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
  fi
  echo "=== fuzz_$name for ${seconds}s ==="
  status=0
  # A hang is a finding too: any input that runs 10 s counts as one.
  tools/netns-run "$binary" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1 || status=$?

  executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -n 1 || true)
  if [[ -z $executions ]]; then
    executions=$(grep -o '^#[0-9]*' "$log" | tail -n 1 | tr -d '#' || true)
  fi
  corpus_size=$(find "$corpus" -type f | wc -l)
  count=$(find "$findings" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  result=$count
  if [[ $count -gt 0 ]]; then
    found=1
  elif [[ $status -ne 0 ]]; then
    # The run stopped without leaving an input: see its log.
    result="failed ($status)"
    found=1
  fi
  rows+=("$(printf '%-22s %12s %8s  %s' "fuzz_$name" "${executions:-?}" "$corpus_size" "$result")")
done

echo
printf '%-22s %12s %8s  %s\n' target executions corpus findings
printf '%s\n' "${rows[@]}"
if [[ $found -ne 0 ]]; then
  echo "Findings (inputs and logs): $build/findings/, $build/logs/" >&2
fi
exit "$found"
