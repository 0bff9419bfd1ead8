#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes sure the Debian packages the build and the tests need are present.
# As root it installs what is missing; otherwise it names what to install.
# PACKAGEs are wanted as well (a script with needs of its own passes them).
#
#   tools/install-deps.sh [PACKAGE...]
set -euo pipefail

# srecord: its srec_cat writes the files that the S-record reader's tests read back.
# python3-pytest and python3-venv: the Python package's tests and its offline install check.
# man-db and groff-base: the build writes kestrelctl's man page, and its tests read it with man.
packages=(cmake ninja-build g++ pkg-config nlohmann-json3-dev libgtest-dev libgmock-dev googletest libcli11-dev
          libssl-dev libusb-1.0-0-dev libftdi1-dev umockdev libumockdev-dev gir1.2-umockdev-1.0 iproute2 util-linux nftables
          python3-pil srecord python3-pytest python3-venv man-db groff-base "$@")
# tmux: the terminal kestrelctl's live gang view is tested in.
packages+=(tmux)
# libsqlite3-dev and libpq-dev: the run log's two storages; postgresql: the server its tests start.
packages+=(libsqlite3-dev libpq-dev postgresql)
# The station service: its HTTP server, its TOML settings, its screens as PNG.
packages+=(libcpp-httplib-dev libtomlplusplus-dev libpng-dev)
# chromium, chromium-driver and python3-selenium: the station page's tests in a headless browser.
packages+=(chromium chromium-driver python3-selenium)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "Installing ${missing[*]} ..."
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
