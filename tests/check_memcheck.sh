#!/usr/bin/env bash
# Every form, run under valgrind's memcheck on a complete node: no invalid
# access and not one byte left allocated at exit (the JSON document included).
#
#   check_memcheck.sh MEMSENSE WITH_FW_NODE SAMPLE_NODE_SCRIPT
set -euo pipefail
bin=$1 with_fw_node=$2 sample=$3
# shellcheck source=tests/needs_fw_node.sh
. "$(dirname "$0")/needs_fw_node.sh"
if ! command -v valgrind >/dev/null; then
  [ "${CI:-}" = true ] && { echo "FAIL: valgrind is needed" >&2; exit 1; }
  echo "SKIP: valgrind is not installed"; exit 77
fi
needs_fw_node "$with_fw_node"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sh "$sample" "$tmp/node"
for args in "" -s -j -J; do
  "$with_fw_node" "$tmp/node" valgrind -q --leak-check=full --show-leak-kinds=all \
    --errors-for-leak-kinds=all --error-exitcode=99 "$bin" $args >"$tmp/out" 2>"$tmp/err" ||
    { echo "FAIL: memsense $args under memcheck:" >&2; cat "$tmp/err" >&2; exit 1; }
  [ -s "$tmp/out" ] || { echo "FAIL: memsense $args wrote nothing" >&2; exit 1; }
  [ ! -s "$tmp/err" ] || { echo "FAIL: memsense $args:" >&2; cat "$tmp/err" >&2; exit 1; }
  echo "memsense $args: clean"
done
