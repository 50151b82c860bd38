#!/usr/bin/env bash
# The binary must cost what a plain C program costs: no libstdc++ (but for
# its assertion handler in a Debug build) or libgcc_s at run time, no static
# constructors, and a summary run that opens nothing but the loader's files
# and each property file once.
#
#   check_runtime.sh MEMSENSE WITH_FW_NODE SAMPLE_NODE_SCRIPT BUILD_TYPE
set -euo pipefail
bin=$1 with_fw_node=$2 sample=$3 build_type=${4:-}
# shellcheck source=tests/fixtures/needs_fw_node.bash
. "$(dirname "$0")/../fixtures/needs_fw_node.bash"
fail() { echo "FAIL: $*" >&2; exit 1; }

needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "NEEDED: ${needed//$'\n'/ }"
if grep -E 'libgcc_s' <<<"$needed"; then fail "links a C++ runtime library"; fi
if grep -qE 'libstdc\+\+' <<<"$needed"; then
  # From GCC 16 on an unoptimised build checks the library's preconditions
  # (_GLIBCXX_ASSERTIONS: span and string_view indices, for one), and a
  # failed check calls libstdc++'s handler. The checks are worth having
  # while developing, and a Debug build is never shipped: there, and for
  # that handler alone, libstdc++ may be loaded. Anything else taken from it
  # still fails, as in every other build.
  from_lib=$(nm -D --undefined-only "$bin" | awk '$NF ~ /@(GLIBCXX|CXXABI)_/ { print $NF }')
  others=$(grep -v '^_ZSt21__glibcxx_assert_failPKciS0_S0_@' <<<"$from_lib" || true)
  if [ "$build_type" != Debug ] || [ -z "$from_lib" ] || [ -n "$others" ]; then
    fail "links a C++ runtime library ($build_type build), for: ${from_lib//$'\n'/ }"
  fi
fi

if nm -C "$bin" | grep -E '_GLOBAL__sub_I|__static_initialization'; then
  fail "has static constructors"
fi

if ! command -v strace >/dev/null; then
  [ "${CI:-}" = true ] && fail "strace is needed"
  echo "SKIP: strace is not installed"; exit 77
fi
needs_fw_node "$with_fw_node"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sh "$sample" "$tmp/node"
"$with_fw_node" "$tmp/node" strace -qq -f -e trace=open,openat,openat2,creat -o "$tmp/trace" \
  "$bin" >"$tmp/out"
[ -s "$tmp/out" ] || fail "the summary run printed nothing"

opened=$(sed -n 's/^[0-9]* *open[a-z0-9]*([^"]*"\([^"]*\)".*/\1/p' "$tmp/trace")
node=/sys/firmware/devicetree/base/firmware/zavareru
for prop in dram-type dram-buswidth dram-datarate dram-totalsize dram-mr5678; do
  n=$(grep -cx "$node/$prop" <<<"$opened" || true)
  [ "$n" = 1 ] || fail "$prop opened $n times"
done
others=$(grep -v -x -E "$node/dram-[a-z0-9]+|/etc/ld\.so\.(cache|preload)|/(usr/)?lib[^ ]*\.so[.0-9]*" \
  <<<"$opened" || true)
[ -z "$others" ] || fail "opened other files: $others"
echo "opened: ${opened//$'\n'/ }"
