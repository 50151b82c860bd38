#!/usr/bin/env bash
# Shows every form of the report against a sample node of a typical board,
# placed at the real path inside a private mount namespace.
set -euo pipefail
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sh "$top/tests/fixtures/sample-node.sh" "$tmp/node"

echo "This is a SAMPLE node of a typical board (LPDDR4X, 4 GiB), not this machine's."
echo
for args in "" -s -j -J; do
  echo "\$ memsense${args:+ $args}"
  "$build/tests/with-fw-node" "$tmp/node" "$build/memsense" $args
  echo
done
echo "\$ memsense   # a board whose firmware publishes no DRAM node"
"$build/tests/with-fw-node" - "$build/memsense"
