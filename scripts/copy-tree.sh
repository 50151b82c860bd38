#!/usr/bin/env bash
# Copies the tree as it would be committed into DEST: the files git tracks
# and the new ones it does not ignore, without builds and editor leftovers
# (outside a git checkout: all but build directories), with the version of
# the tree in .version, which the copy cannot derive without the history.
#
#   scripts/copy-tree.sh DEST
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:?usage: copy-tree.sh DEST}
mkdir -p "$dest"
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$top" && git ls-files -z -co --exclude-standard) |
    while IFS= read -r -d '' f; do [ -e "$top/$f" ] && printf '%s\0' "$f"; done |
    (cd "$top" && xargs -0 cp -P --parents -t "$dest")
else
  tar -C "$top" --exclude='./build*' --exclude='./obj-*' -cf - . | tar -C "$dest" -xf -
fi
"$top/release/version.sh" >"$dest/.version"
