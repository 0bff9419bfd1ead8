# SPDX-License-Identifier: MIT
# Shell helpers the comparison scripts share; source it, do not run it.

# Runs a command and shows its output only when it fails (build output only
# matters when a build fails).
quietly() {
  local log
  log=$(mktemp)
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}
