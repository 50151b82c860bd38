#!/usr/bin/env bash
# Prints (and makes) the folder where the tests keep what they fetch or build
# once for NAME, outside the work tree: MEMSENSE_<NAME>_CACHE when set (a -
# in NAME a _ there), else
# $XDG_CACHE_HOME/memsense-NAME, /var/cache/memsense-NAME for root, or
# ~/.cache/memsense-NAME.
#
#   scripts/cache-dir.sh NAME      NAME: kernel, musl, uboot, apt, ...
set -euo pipefail
name=${1:?usage: scripts/cache-dir.sh NAME}
var=MEMSENSE_${name^^}_CACHE
var=${var//-/_}
if [ -n "${!var:-}" ]; then
  cache=${!var}
elif [ -n "${XDG_CACHE_HOME:-}" ]; then
  cache=$XDG_CACHE_HOME/memsense-$name
elif [ "$(id -u)" -eq 0 ]; then
  cache=/var/cache/memsense-$name
else
  cache=$HOME/.cache/memsense-$name
fi
mkdir -p "$cache"
echo "$cache"
