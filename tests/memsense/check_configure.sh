#!/usr/bin/env bash
# A configure without the tests' dependencies: a plain one goes on without
# the tests and says what is missing; one with warnings as errors (the
# project's own builds) or MEMSENSE_REQUIRE_TESTS (the package build)
# stops, saying the same. GoogleTest is hidden from find_package, and
# libfdt's header directory from the find calls.
#
#   check_configure.sh SOURCE_DIR LIBFDT_INCLUDE_DIR GENERATOR C_COMPILER CXX_COMPILER
set -euo pipefail
src=$1 fdt_dir=$2 generator=$3 cc=$4 cxx=$5
fail() { echo "FAIL: $*" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# what is hidden | how | the option given | what the configure does
cases=(
  "GoogleTest|-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON|-DMEMSENSE_WERROR=OFF|goes on"
  "libfdt|-DCMAKE_IGNORE_PATH=$fdt_dir|-DMEMSENSE_REQUIRE_TESTS=OFF|goes on"
  "GoogleTest|-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON|-DMEMSENSE_WERROR=ON|stops"
  "libfdt|-DCMAKE_IGNORE_PATH=$fdt_dir|-DMEMSENSE_REQUIRE_TESTS=ON|stops"
)
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r what hide option outcome <<<"$c"
  n=$((n + 1))
  dir=$tmp/$n
  status=0
  cmake -S "$src" -B "$dir" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_CXX_COMPILER="$cxx" "$hide" "$option" >"$dir.log" 2>&1 || status=$?
  label="without $what, $option"
  # CMake wraps its messages; the words are what counts.
  said=$(tr -s ' \n' '  ' <"$dir.log")
  [[ $said == *"Not found for the tests: $what"* ]] || { cat "$dir.log" >&2; fail "$label: no word of $what"; }
  if [ "$outcome" = stops ]; then
    [ "$status" != 0 ] || fail "$label: the configure went on"
  else
    [ "$status" = 0 ] || { cat "$dir.log" >&2; fail "$label: the configure stopped"; }
    tests=$(ctest --test-dir "$dir" -N | sed -n 's/^Total Tests: //p')
    [ "$tests" = 0 ] || fail "$label: $tests tests configured"
  fi
  echo "$label: $outcome"
done
