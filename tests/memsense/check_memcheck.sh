#!/usr/bin/env bash
# Runs memsense under valgrind's memcheck: no invalid access, no use of
# uninitialised bytes and not one byte left allocated at exit (the JSON
# document included).
#
#   check_memcheck.sh MEMSENSE WITH_FW_NODE SAMPLE_NODE_SCRIPT
#       every form on the sample node
#   check_memcheck.sh --suite MEMSENSE_TESTS WITH_FW_NODE FILTER
#       the end-to-end cases FILTER picks (the odd nodes: short and
#       unterminated types, empty and long files, several faults at once)
#       with valgrind as their launcher: a memcheck error changes the status
#       and standard error, and so fails the case. GTEST_TOTAL_SHARDS and
#       GTEST_SHARD_INDEX split it.
set -euo pipefail
suite=false
if [ "${1:-}" = --suite ]; then suite=true; shift; fi
# shellcheck source=tests/fixtures/needs_fw_node.bash
. "$(dirname "$0")/../fixtures/needs_fw_node.bash"
if ! command -v valgrind >/dev/null; then
  [ "${CI:-}" = true ] && { echo "FAIL: valgrind is needed" >&2; exit 1; }
  echo "SKIP: valgrind is not installed"; exit 77
fi
# Inlined frames would only name more lines in a report; reading them is a
# third of each run's time.
memcheck=(valgrind -q --read-inline-info=no --leak-check=full --show-leak-kinds=all
  --errors-for-leak-kinds=all --error-exitcode=99)

if $suite; then
  tests=$1 with_fw_node=$2 filter=$3
  needs_fw_node "$with_fw_node"
  out=$(MEMSENSE_TEST_LAUNCHER="${memcheck[*]}" "$tests" --gtest_filter="$filter" --gtest_brief=1 2>&1) ||
    { printf '%s\n' "$out" >&2; echo "FAIL: cases under memcheck" >&2; exit 1; }
  printf '%s\n' "$out"
  # A filter that no longer matches would pass having checked nothing.
  if grep -q '^\[  PASSED  \] 0 tests' <<<"$out"; then
    echo "FAIL: $filter picks no case" >&2
    exit 1
  fi
  exit 0
fi

bin=$1 with_fw_node=$2 sample=$3
needs_fw_node "$with_fw_node"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sh "$sample" "$tmp/node"
for args in "" -s -j -J; do
  "$with_fw_node" "$tmp/node" "${memcheck[@]}" "$bin" $args >"$tmp/out" 2>"$tmp/err" ||
    { echo "FAIL: memsense $args under memcheck:" >&2; cat "$tmp/err" >&2; exit 1; }
  [ -s "$tmp/out" ] || { echo "FAIL: memsense $args wrote nothing" >&2; exit 1; }
  [ ! -s "$tmp/err" ] || { echo "FAIL: memsense $args:" >&2; cat "$tmp/err" >&2; exit 1; }
  echo "memsense $args: clean"
done
