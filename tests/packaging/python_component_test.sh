#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the component python (the files of the package python3-kestrel)
# into a scratch prefix and imports it from there as an installed copy: with
# the library's folder on the loader's path it finds the library by its
# soname and discovers a simulated programmer; with none it raises naming
# what it tried. Runs inside tools/netns-run.
#
#   python_component_test.sh BUILD SCRATCH LIBDIR PYTHON SIM
set -euo pipefail

if [[ $# -ne 5 ]]; then
  echo "usage: $0 BUILD SCRATCH LIBDIR PYTHON SIM" >&2
  exit 2
fi
build=$1 scratch=$2 libdir=$3 python=$4 sim=$5
check=$(cd "$(dirname "$0")" && pwd)/python_check.py

rm -rf "$scratch"
cmake --install "$build" --component python --prefix "$scratch" > /dev/null
export PYTHONPATH=$scratch/lib/python3/dist-packages
if [[ ! -f $PYTHONPATH/kestrel/__init__.py ]] || ! compgen -G "$PYTHONPATH/kestrel-*.dist-info/METADATA" > /dev/null; then
  echo "FAIL: the component python installs no package and metadata" >&2
  exit 1
fi
LD_LIBRARY_PATH=$libdir "$python" "$check" found "$python" "$sim"
env -u LD_LIBRARY_PATH "$python" "$check" missing "$python"
