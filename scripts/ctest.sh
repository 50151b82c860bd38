#!/usr/bin/env bash
# Runs ctest in BUILD_DIR. Under CI=true a test that did not run (skipped,
# not run or disabled) fails the run, whatever its reason: on a machine that
# has installed what make installs, every test can run.
#
#   scripts/ctest.sh BUILD_DIR [CTEST_ARG...]
set -euo pipefail
dir=${1:?usage: scripts/ctest.sh BUILD_DIR [CTEST_ARG...]}
shift
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
# tee reads to the end, so the status is ctest's.
(cd "$dir" && ctest --no-tests=error "$@") 2>&1 | tee "$log" || status=$?
[ "$status" -eq 0 ] || exit "$status"
if [ "${CI:-}" = true ]; then
  not_run=$(grep -E ' - .* \((Skipped|Not Run|Disabled)\)$' "$log" || true)
  if [ -n "$not_run" ]; then
    echo "ctest: under CI=true every test must run; these did not:" >&2
    echo "$not_run" >&2
    exit 1
  fi
fi
