#!/usr/bin/env bash
# contrib/firmware's library under libFuzzer (tests/firmware/fuzz.cpp),
# with the address and undefined-behaviour sanitizers, beside a libfdt built
# with them from Debian's source of the installed libfdt-dev (whose library
# is built without them; its source is cached, scripts/cache-dir.sh fuzz).
# Starts from tests/firmware/corpus; what the run adds stays in the build
# directory, and a fault's input is written there as crash-*.
#
#   tests/firmware/fuzz.sh RUNS [JOBS]   at least RUNS inputs, in JOBS
#                                        processes side by side (default 1)
#   tests/firmware/fuzz.sh coverage      the lines of memsense_fdt.c that
#                                        the corpus and the last run reach
# env: FUZZ_BUILD (default: build-fuzz), CC (default: clang)
set -euo pipefail
shopt -s inherit_errexit
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
die() { echo "fuzz.sh: $*" >&2; exit 1; }
mode=${1:?usage: tests/firmware/fuzz.sh RUNS [JOBS] | coverage}
jobs=${2:-1}
out=$top/${FUZZ_BUILD:-build-fuzz}
cc=${CC:-clang}
cxx=${cc/clang/clang++}
command -v "$cc" >/dev/null || die "no $cc (scripts/deps.sh fuzz)"

version=$(dpkg-query -W -f='${source:Version}' libfdt-dev 2>/dev/null) || die "libfdt-dev is not installed"
dtc=$("$top/scripts/cache-dir.sh" fuzz)/dtc-$version
"$top/scripts/apt-source.sh" unpack --origin libfdt-dev "device-tree-compiler=$version" "$dtc"

# build DIR FLAGS...: the target in DIR/fuzz, every file with FLAGS.
build() {
  # libfdt's headers are not ours to keep free of warnings.
  local dir=$1 f objs=()
  shift
  mkdir -p "$dir/obj"
  for f in "$dtc"/tree/libfdt/*.c; do
    "$cc" -std=gnu99 -I "$dtc/tree/libfdt" "$@" -w -c "$f" -o "$dir/obj/$(basename "$f" .c).o"
    objs+=("$dir/obj/$(basename "$f" .c).o")
  done
  "$cc" -std=c99 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Werror \
    -isystem "$dtc/tree/libfdt" "$@" -c contrib/firmware/memsense_fdt.c -o "$dir/obj/memsense_fdt.o"
  "$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Wshadow -Werror -isystem "$dtc/tree/libfdt" \
    -I contrib/firmware "$@" -c tests/firmware/fuzz.cpp -o "$dir/obj/fuzz.o"
  "$cxx" "$@" -fsanitize=fuzzer "$dir/obj/fuzz.o" "$dir/obj/memsense_fdt.o" "${objs[@]}" -o "$dir/fuzz"
}

sanitizers=(-g -O1 "-fsanitize=fuzzer-no-link,address,undefined" -fno-sanitize-recover=all
  -fno-omit-frame-pointer)

if [ "$mode" = coverage ]; then
  build "$out/coverage" -g -O0 -fprofile-instr-generate -fcoverage-mapping -fsanitize=fuzzer-no-link
  rm -f "$out"/coverage/*.profraw
  inputs=(tests/firmware/corpus)
  [ -d "$out/corpus" ] && inputs+=("$out/corpus")
  LLVM_PROFILE_FILE="$out/coverage/%p.profraw" "$out/coverage/fuzz" -runs=0 "${inputs[@]}" \
    2>"$out/coverage/run.log" || { tail -20 "$out/coverage/run.log"; die "the coverage run failed"; }
  llvm-profdata merge -sparse "$out"/coverage/*.profraw -o "$out/coverage/fuzz.profdata"
  llvm-cov report "$out/coverage/fuzz" -instr-profile="$out/coverage/fuzz.profdata" \
    contrib/firmware/memsense_fdt.c
  exit 0
fi

case $mode in *[!0-9]* | '') die "RUNS is a number: $mode" ;; esac
build "$out" "${sanitizers[@]}"
mkdir -p "$out/corpus" "$out/crashes"
rm -f "$out"/fuzz-*.log
# -runs counts each job's inputs: JOBS of them share the whole. A job's
# output goes to DIR/fuzz-N.log; an input that takes 10 s is a fault.
status=0
start=$(date +%s)
(cd "$out" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ./fuzz \
  -runs=$(((mode + jobs - 1) / jobs)) -jobs="$jobs" -workers="$jobs" -max_len=4096 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$out/crashes/" \
  corpus "$top/tests/firmware/corpus" >/dev/null 2>&1) || status=$?
seconds=$(($(date +%s) - start))
runs=$(awk '/^stat::number_of_executed_units/ { n += $2 } END { print n + 0 }' "$out"/fuzz-*.log)
# The last cov: and ft: of any job: the edges and features of them all.
last=$(grep -h -o 'cov: [0-9]* ft: [0-9]*' "$out"/fuzz-*.log | sort -t' ' -k2,2n -k4,4n | tail -n 1 || true)
echo "fuzz.sh: $runs inputs in $seconds s ($((runs / (seconds > 0 ? seconds : 1))) a second), ${last:-no cov}, corpus $(find "$out/corpus" -type f | wc -l) files"
if [ "$status" -ne 0 ] || [ -n "$(find "$out/crashes" -type f)" ]; then
  grep -h -B2 -A30 -E '^fuzz:|runtime error|ERROR:' "$out"/fuzz-*.log >"$out/faults.log" || true
  sed -n 1,80p "$out/faults.log"
  echo "fuzz.sh: faults, inputs in $out/crashes: $(ls "$out/crashes")" >&2
  exit 1
fi
