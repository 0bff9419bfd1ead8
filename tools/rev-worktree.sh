#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Puts a detached git worktree of REV at DIR, reusing one left there by an
# earlier run (its build folders inside survive, so rebuilds are incremental).
# The comparison scripts build the older side from it without touching the
# current tree's checkout. Prints the commit id.
#
#   tools/rev-worktree.sh DIR REV
set -euo pipefail
if [[ $# -ne 2 ]]; then
  echo "usage: $0 DIR REV" >&2
  exit 2
fi
dir=$1
rev=$2
commit=$(git rev-parse --verify --quiet "${rev}^{commit}") || {
  echo "$0: unknown revision '$rev'" >&2
  exit 1
}

if [[ -d $dir ]] && [[ "$(git -C "$dir" rev-parse --show-toplevel 2>/dev/null)" == "$(cd "$dir" && pwd -P)" ]]; then
  # Only this script writes here, so whatever differs from REV may go.
  git -C "$dir" checkout -q --force --detach "$commit"
elif [[ -e $dir ]]; then
  echo "$0: $dir exists but is no git worktree; remove it and run again" >&2
  exit 1
else
  # A worktree whose folder was deleted by hand still blocks the path until pruned.
  git worktree prune
  mkdir -p "$(dirname "$dir")"
  git worktree add -q --detach "$dir" "$commit" >/dev/null
fi
echo "$commit"
