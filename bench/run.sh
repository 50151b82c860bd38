#!/usr/bin/env bash
# Measures the whole memsense process against the C yardstick on the same
# fixture node: instructions (callgrind, loader included) and wall time per
# run, and their ratios. The target is at most 1.05 on instructions. A
# static build (make bench-static) is measured against the static yardstick
# built with it; its tree has no tests, so HOST_BUILD gives with-fw-node.
#
#   bench/run.sh [BUILD_DIR] [RUNS] [HOST_BUILD]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-2000}
host=$(cd "${3:-$build}" && pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# shellcheck source=bench/measure.bash
. "$top/bench/measure.bash"
# Not part of a plain build. Its own make, not a part of the caller's.
env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS cmake --build "$build" --target yardstick >/dev/null

# One namespace for all runs, so only the program's own cost differs.
seconds_per_run() {
  # shellcheck disable=SC2016 # the inner bash expands these
  in_node bash -c 'start=$(date +%s%N); for ((i = 0; i < $2; i++)); do "$1" >/dev/null; done
                   echo $(( ($(date +%s%N) - start) ))' _ "$1" "$runs" |
    awk -v n="$runs" '{ printf "%.1f", $1 / n / 1000 }'
}

m_ins=$(instructions "$build/memsense")
c_ins=$(instructions "$build/bench/yardstick")
m_us=$(seconds_per_run "$build/memsense")
c_us=$(seconds_per_run "$build/bench/yardstick")

printf '%-10s %14s %14s\n' program instructions "us per run"
printf '%-10s %14s %14s\n' memsense "$m_ins" "$m_us" yardstick "$c_ins" "$c_us"
ratio=$(awk -v a="$m_ins" -v b="$c_ins" 'BEGIN { printf "%.4f", a / b }')
printf '%-10s %14s %14s\n' ratio "$ratio" "$(awk -v a="$m_us" -v b="$c_us" 'BEGIN { printf "%.3f", a / b }')"
awk -v r="$ratio" 'BEGIN { exit !(r <= 1.05) }' || { echo "instructions ratio $ratio is above 1.05" >&2; exit 1; }
