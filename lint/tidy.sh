#!/usr/bin/env bash
# clang-tidy over src/ and tests/ with the checked-in .clang-tidy (whose
# header filter covers their headers); every finding is an error. The
# compilation database comes from a Clang configuration in build-tidy, so
# that clang-tidy sees the flags Clang gets.
#
#   lint/tidy.sh          env: JOBS
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
dir=build-tidy
cmake -S . -B "$dir" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DMEMSENSE_UNITY_TESTS=OFF \
  -DMEMSENSE_REQUIRE_TESTS=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
files=(src/*.cpp tests/memsense/*.cpp tests/fixtures/*.cpp tests/firmware/fdt_test.cpp)
# One file per clang-tidy, its report printed whole and only when it found
# something, so that parallel runs do not mix their lines.
# shellcheck disable=SC2016 # the inner sh expands $0, $1 and $out
printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$jobs" sh -c 'out=$(clang-tidy --quiet -p "$0" "$1" 2>&1) || {
      printf "%s\n" "$out"; exit 1; }' "$dir" || {
  echo "tidy: clang-tidy found faults (above)" >&2
  exit 1
}
echo "tidy: ${#files[@]} files clean"
