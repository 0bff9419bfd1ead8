#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the consumer program against an installed KestrelControlSDK twice,
# once with pkg-config and a bare compiler and once as a CMake project using
# find_package, runs both (inside tools/netns-run) and checks that they print
# the expected version text.
#
#   consumers.sh PREFIX LIBDIR WORKDIR EXPECTED [COMPILER FLAGS...]
#
# PREFIX is the install prefix, LIBDIR its absolute library folder. The
# optional flags go to compiling and linking both programs (a sanitizer build
# passes its -fsanitize options: the library then needs their runtime from the
# program). The environment may name CC, PKG_CONFIG and CMAKE_GENERATOR.
set -euo pipefail

if [[ $# -lt 4 ]]; then
  echo "usage: $0 PREFIX LIBDIR WORKDIR EXPECTED [COMPILER FLAGS...]" >&2
  exit 2
fi
prefix=$1 libdir=$2 work=$3 expected=$4
shift 4
flags=("$@")
here=$(cd "$(dirname "$0")" && pwd)
netns_run=$here/../../tools/netns-run
cc=${CC:-cc}
pkg_config=${PKG_CONFIG:-pkg-config}

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"

# Only the tree under test may answer, not a copy installed elsewhere on the machine.
pc_flags=$(PKG_CONFIG_LIBDIR=$libdir/pkgconfig PKG_CONFIG_PATH= "$pkg_config" --cflags --libs KestrelControlSDK) \
  || fail "pkg-config does not find KestrelControlSDK in $libdir/pkgconfig"
echo "pkg-config: $pc_flags"
# shellcheck disable=SC2086 # the flags are words by design
"$cc" "${flags[@]}" -o "$work/consumer-pkg-config" "$here/consumer/consumer.c" $pc_flags \
  || fail "the pkg-config consumer does not build"

cmake_args=(-S "$here/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc"
            -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
            "-DCMAKE_C_FLAGS=${flags[*]}" "-DCMAKE_EXE_LINKER_FLAGS=${flags[*]}")
[[ -n ${CMAKE_GENERATOR:-} ]] && cmake_args+=(-G "$CMAKE_GENERATOR")
cmake "${cmake_args[@]}" > "$work/cmake-configure.log" 2>&1 \
  || { cat "$work/cmake-configure.log" >&2; fail "the CMake consumer does not configure"; }
package_dir=$(sed -n 's/^KestrelControlSDK_DIR:PATH=//p' "$work/cmake/CMakeCache.txt")
echo "find_package: $package_dir"
[[ $(realpath "$package_dir") == "$(realpath "$prefix")"/* ]] \
  || fail "find_package found $package_dir, not the package under $prefix"
cmake --build "$work/cmake" > "$work/cmake-build.log" 2>&1 \
  || { cat "$work/cmake-build.log" >&2; fail "the CMake consumer does not build"; }

for program in "$work/consumer-pkg-config" "$work/cmake/consumer"; do
  output=$(LD_LIBRARY_PATH=$libdir "$netns_run" "$program") || fail "$program exits with an error"
  [[ $output == "$expected" ]] || fail "$program prints '$output', expected '$expected'"
  echo "$(basename "$program"): $output"
done
