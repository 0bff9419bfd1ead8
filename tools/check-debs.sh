#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the Debian packages and tries them on this machine: lists them, runs
# lintian when it is there, installs them into /usr, builds and runs the
# consumer programs against the installed library (pkg-config and
# find_package), reads 'man kestrelctl' and drives kestrelctl's bash
# completion, imports the Python package in a virtual environment that
# sees the system's packages, then removes and purges the packages and checks
# that none of their files is left (and that the Python package then says it
# finds no library). Needs root, and none of the packages installed yet.
#
#   tools/check-debs.sh [BUILD]
#
# BUILD is a configured build folder (default: build-debs, configured here
# for the prefix /usr without tests and bench).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

build=${1:-build-debs}
packages=(python3-kestrel kestrelcontrolsdk-tools kestrelcontrolsdk-dev kestrelcontrolsdk8)   # dependents first, for removal
expected_version_text=8.20.00.00

if [[ $(id -u) -ne 0 ]]; then
  echo "$0 installs packages into /usr: run it as root" >&2
  exit 2
fi
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qx installed; then
    echo "$package is installed already; remove it first" >&2
    exit 2
  fi
done

if [[ $# -eq 0 ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_INSTALL_PREFIX=/usr \
    -DKESTREL_BUILD_TESTS=OFF -DKESTREL_BUILD_BENCH=OFF > /dev/null
fi
cmake --build "$build" -j "${KESTREL_JOBS:-2}"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB > cpack.log 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }

debs=()
for package in "${packages[@]}"; do
  deb=$(find "$build" -maxdepth 1 -name "${package}_*.deb" -print -quit)
  [[ -n $deb ]] || { echo "FAIL: cpack made no package $package" >&2; exit 1; }
  debs+=("$deb")
  echo "=== $(basename "$deb")"
  dpkg-deb -f "$deb" Package Version Architecture Section Depends
  dpkg-deb -c "$deb" | awk '{ print "  " $1 " " $6 ($7 ? " " $7 " " $8 : "") }'
done

if command -v lintian > /dev/null; then
  echo "=== lintian"
  lintian "${debs[@]}" || true
fi

installed=0
cleanup() {
  if ((installed)); then
    dpkg -P "${packages[@]}" > /dev/null 2>&1 || true
  fi
}
trap cleanup EXIT

echo "=== install"
dpkg -i "${debs[@]}"
installed=1
# Every file and link, and the folders only these packages have (their names say so).
paths=$(dpkg -L "${packages[@]}" | grep -v "^$" | sort -u)
files=$(while read -r path; do if [[ ! -d $path || -L $path ]]; then echo "$path"; fi; done <<< "$paths")
own_folders=$(while read -r path; do if [[ -d $path && ! -L $path ]]; then echo "$path"; fi; done <<< "$paths" \
  | grep -i kestrel || true)
echo "$(wc -l <<< "$files") files installed, $(wc -l <<< "$own_folders") folders of their own"
libdir=$(dirname "$(grep '/libKestrelControlSDK\.so\.[0-9]*$' <<< "$files")")

echo "=== consumers against /usr"
"$root/tests/packaging/consumers.sh" /usr "$libdir" "$build/deb-consumers" "$expected_version_text"
tools/netns-run /usr/bin/kestrel-sim --help > /dev/null || { echo "FAIL: the installed kestrel-sim does not start" >&2; exit 1; }
echo "kestrel-sim --help: ok"
tools/netns-run /usr/bin/kestrelctl --help > /dev/null || { echo "FAIL: the installed kestrelctl does not start" >&2; exit 1; }
echo "kestrelctl --help: ok"
page=$(man -P cat kestrelctl 2> /dev/null) && grep -q "^EXIT STATUS" <<< "$page" \
  || { echo "FAIL: man kestrelctl shows no page" >&2; exit 1; }
echo "man kestrelctl: ok"
bash -c 'source /usr/share/bash-completion/completions/kestrelctl && COMP_WORDS=(kestrelctl ru) COMP_CWORD=1 &&
  _kestrelctl && [[ ${COMPREPLY[*]} == run ]]' || { echo "FAIL: the installed completion does not complete" >&2; exit 1; }
echo "bash completion: ok"

echo "=== python3-kestrel"
# A Debian python3-* package is for the system interpreter, /usr/bin/python3
# (whatever python3 comes first on PATH); a virtual environment sees it when
# made from that interpreter with --system-site-packages.
venv=$(realpath -m "$build")/deb-python-venv
python_copy=$(realpath -m "$build")/deb-python-copy
rm -rf "$venv" "$python_copy"
/usr/bin/python3 -m venv --system-site-packages --without-pip "$venv"
shown=$(env -u KESTREL_LIBRARY -u PYTHONPATH tools/netns-run "$venv/bin/python" \
  tests/packaging/python_check.py found "$venv/bin/python" /usr/bin/kestrel-sim) \
  || { echo "$shown" >&2; exit 1; }
echo "$shown"
grep -q "^module /usr/lib/python3/dist-packages/kestrel/" <<< "$shown" \
  || { echo "FAIL: the venv did not import the installed package" >&2; exit 1; }
# The packaged files, to try again once no library is left.
mkdir -p "$python_copy" && cp -r /usr/lib/python3/dist-packages/kestrel "$python_copy/"

echo "=== remove and purge"
dpkg -r "${packages[@]}"
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qx config-files; then
    dpkg -P "$package"
  fi
done
installed=0
left=$(while read -r path; do if [[ -e $path || -L $path ]]; then echo "$path"; fi; done <<< "$files"$'\n'"$own_folders")
if [[ -n $left ]]; then
  echo "FAIL: files left after purging:" >&2
  echo "$left" >&2
  exit 1
fi
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qvx not-installed; then
    echo "FAIL: $package is not purged" >&2
    exit 1
  fi
done
echo "all packages removed, no file left"
PYTHONPATH=$python_copy env -u KESTREL_LIBRARY /usr/bin/python3 tests/packaging/python_check.py missing /usr/bin/python3
