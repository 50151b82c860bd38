#!/usr/bin/env bash
# The program and the tests built with warnings as errors by g++ and clang++
# in each CMake build type, and the suite run on each build: a warning or a
# fault that only one compiler or one optimisation level shows fails here.
# Each build directory (build-matrix/COMPILER-TYPE) is removed once it has
# passed, so that eight builds never fill the disk; a failed one is kept.
#
# The suite's odd nodes under memcheck (valgrind, half a second a run) are
# held to in the Release build of each compiler, the most optimised, and in
# every other build the sample node's memcheck alone runs.
#
#   toolchains/matrix.sh [SKIP...]   SKIP: a build (COMPILER-TYPE, as gcc-Release)
#                                 that the caller has just built and tested
#   env: JOBS
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
root=build-matrix

# Leaves the build directory in place, and its log on standard error.
fail() {
  cat "$2" >&2
  echo "matrix: $1 (see $dir)" >&2
  exit 1
}

skip=" $* "

for cc in gcc clang; do
  case $cc in gcc) cxx=g++ ;; clang) cxx=clang++ ;; esac
  for type in Debug Release RelWithDebInfo MinSizeRel; do
    dir=$root/$cc-$type
    if [[ $skip == *" $cc-$type "* ]]; then
      echo "$cxx $type: left out, as asked (built and tested just before)"
      continue
    fi
    start=$SECONDS
    odd=()
    [ "$type" = Release ] || odd=(-E '^memcheck_odd_nodes_')
    rm -rf "$dir"
    mkdir -p "$dir"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DMEMSENSE_WERROR=ON \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >"$dir/configure.log" 2>&1 ||
      fail "$cxx $type: configure failed" "$dir/configure.log"
    # Its own make, not a part of the caller's: -j is given here.
    env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1 ||
      fail "$cxx $type: build failed" "$dir/build.log"
    scripts/ctest.sh "$dir" --output-on-failure -j "$jobs" "${odd[@]}" >"$dir/test.log" 2>&1 ||
      fail "$cxx $type: tests failed" "$dir/test.log"
    echo "$cxx $type: built and passed in $((SECONDS - start)) s"
    rm -rf "$dir"
  done
done
rmdir "$root" 2>/dev/null || true
