#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a build into a scratch prefix, moves the installed tree elsewhere
# (nothing in it may depend on where it was installed), checks what is there
# and builds and runs consumers against it.
#
#   install_test.sh BUILD SCRATCH LIBDIR VERSION EXPECTED [COMPILER FLAGS...]
#
# LIBDIR is the library folder relative to the prefix, VERSION the project
# version (major.minor.patch), EXPECTED the version text the library reports.
set -euo pipefail

if [[ $# -lt 5 ]]; then
  echo "usage: $0 BUILD SCRATCH LIBDIR VERSION EXPECTED [COMPILER FLAGS...]" >&2
  exit 2
fi
build=$1 scratch=$2 libdir_rel=$3 version=$4 expected=$5
shift 5
here=$(cd "$(dirname "$0")" && pwd)
soname=libKestrelControlSDK.so.${version%%.*}

fail() { echo "FAIL: $*" >&2; exit 1; }
soname_of() { objdump -p "$1" | awk '$1 == "SONAME" { print $2 }'; }

rm -rf "$scratch"
mkdir -p "$scratch"
cmake --install "$build" --prefix "$scratch/installed" > "$scratch/install.log" \
  || { cat "$scratch/install.log" >&2; fail "cmake --install fails"; }
mv "$scratch/installed" "$scratch/moved"
prefix=$scratch/moved
libdir=$prefix/$libdir_rel

# The library's names: the file, the soname link hosts load, the link-time name.
[[ -f $libdir/libKestrelControlSDK.so.$version && ! -L $libdir/libKestrelControlSDK.so.$version ]] \
  || fail "no library file libKestrelControlSDK.so.$version in $libdir"
for link in "$soname:libKestrelControlSDK.so.$version" "libKestrelControlSDK.so:$soname"; do
  [[ $(readlink "$libdir/${link%%:*}") == "${link#*:}" ]] || fail "${link%%:*} does not point to ${link#*:}"
done
[[ $(soname_of "$libdir/libKestrelControlSDK.so") == "$soname" ]] || fail "the library's soname is not $soname"
echo "SONAME $soname"

# The companions are loaded by exactly these names, so they carry no version.
for companion in libkexxonEncryption.so libDIDADA1.so libKXUSBMGR2.so; do
  [[ -f $libdir/$companion && ! -L $libdir/$companion ]] || fail "companion $companion is not installed as a file"
  [[ $(soname_of "$libdir/$companion") == "$companion" ]] || fail "companion $companion has another soname"
done

for path in include/KestrelControlSDK.h "$libdir_rel/libkestrel_runlog.so" \
            "$libdir_rel/cmake/KestrelControlSDK/KestrelControlSDKConfig.cmake" \
            "$libdir_rel/cmake/KestrelControlSDK/KestrelControlSDKConfigVersion.cmake" \
            "$libdir_rel/pkgconfig/KestrelControlSDK.pc" \
            lib/udev/rules.d/60-kestrel-usb.rules \
            bin/kestrel-sim bin/kestrel-trace bin/kestrelctl \
            bin/kestrel-station lib/systemd/system/kestrel-station.service \
            share/man/man1/kestrelctl.1.gz share/bash-completion/completions/kestrelctl \
            share/doc/kestrelcontrolsdk8/copyright share/doc/kestrelcontrolsdk-dev/copyright \
            share/doc/kestrelcontrolsdk-tools/copyright; do
  [[ -e $prefix/$path ]] || fail "$path is not installed"
done

# The installed page is what man reads: compressed, and without a warning.
man_warnings=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/kestrelctl.1.gz" 2>&1 > /dev/null) \
  || fail "man cannot read the installed kestrelctl.1.gz"
[[ -z $man_warnings ]] || fail "man warns about kestrelctl.1.gz: $man_warnings"
bash -c 'source "$1" && complete -p kestrelctl' bash "$prefix/share/bash-completion/completions/kestrelctl" > /dev/null \
  || fail "the installed completion does not register for kestrelctl"

# The USB test double must never reach a host.
doubles=$(find "$prefix" \( -name usb-double -o -name 'libKXUSBMGR2.so*' \) -print | grep -vx "$libdir/libKXUSBMGR2.so" || true)
[[ -z $doubles ]] || fail "the USB test double is installed: $doubles"

"$here/consumers.sh" "$prefix" "$libdir" "$scratch/consumers" "$expected" "$@"
