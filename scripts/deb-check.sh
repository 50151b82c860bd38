#!/usr/bin/env bash
# Builds both Debian packages, lints them, installs the native one and runs
# the installed /usr/bin/memsense against the sample node at the real path.
# The package is removed again afterwards unless it was installed before.
#
#   scripts/deb-check.sh [BUILD_DIR]     BUILD_DIR holds tests/with-fw-node
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$top/build}")
out=$top/build-deb
with_fw_node=$build/tests/with-fw-node
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "-- $*"; }
seconds() { echo "$(($(date +%s) - $1)) s"; }

[ -x "$with_fw_node" ] || fail "$with_fw_node is missing: build with BUILD_TESTING on first"
"$top/scripts/deps.sh" deb
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

step "versions agree"
deb_version=$(dpkg-parsechangelog -l "$top/debian/changelog" -SVersion)
cmake_version=$(sed -n 's/^project(memsense VERSION \([^ )]*\).*/\1/p' "$top/CMakeLists.txt")
[ "$deb_version" = "$cmake_version" ] ||
  fail "debian/changelog says $deb_version, CMakeLists.txt $cmake_version"

step "manual page lints clean"
groff -man -ww -z "$top/doc/memsense.1" 2>&1 | { ! grep .; } || fail "groff warns"
mandoc -Tlint -W warning "$top/doc/memsense.1" || fail "mandoc warns"

for target in native arm64; do
  step "$target package"
  t0=$(date +%s)
  "$top/scripts/deb.sh" "$target" "$out"
  t1=$(date +%s)
  lintian --fail-on error,warning "$out/$target"/memsense_*.changes ||
    fail "lintian on the $target package"
  echo "lintian clean in $(seconds "$t1"); $target build and lint took $(seconds "$t0")"
done

arch=$(dpkg --print-architecture)
native_deb=$out/native/memsense_${deb_version}_$arch.deb
arm64_deb=$out/arm64/memsense_${deb_version}_arm64.deb

step "package contents"
for deb in "$native_deb" "$arm64_deb"; do
  files=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for f in ./usr/bin/memsense ./usr/share/man/man1/memsense.1.gz \
    ./usr/share/bash-completion/completions/memsense ./usr/share/doc/memsense/copyright; do
    grep -qx -- "$f" <<<"$files" || fail "$(basename "$deb") lacks $f"
  done
  dpkg-deb -f "$deb" Depends | grep -q 'libjansson4' || fail "$(basename "$deb") does not depend on libjansson4"
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$arm64_deb" "$tmp/arm64"
readelf -h "$tmp/arm64/usr/bin/memsense" | grep -q 'Machine: *AArch64' ||
  fail "the arm64 package's binary is not for AArch64"

step "installing $(basename "$native_deb")"
installed_before=false
dpkg-query -W -f='${Status}' memsense 2>/dev/null | grep -q 'install ok installed' && installed_before=true
if ! $installed_before; then
  trap 'rm -rf "$tmp"; "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 purge -y -qq memsense >/dev/null' EXIT
fi
# --reinstall: a package of the same version may be installed already.
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
  --reinstall --no-install-recommends "$native_deb" >/dev/null

step "the installed binary against the sample node"
sh "$top/tests/fixtures/sample-node.sh" "$tmp/node"
summary='Samsung 01-07-00-18 LPDDR4X x32 4096MB @ 4266Mbps'
json='{"type":"LPDDR4X","buswidth":32,"datarate":4266000000,"totalsize":4294967296,"vendor":"Samsung","mr5":1,"mr6":7,"mr7":0,"mr8":24}'
shell='DRAM_TYPE=LPDDR4X
DRAM_BUSWIDTH=32
DRAM_DATARATE=4266000000
DRAM_TOTALSIZE=4294967296
DRAM_VENDOR=Samsung
DRAM_MR5=1
DRAM_MR6=7
DRAM_MR7=0
DRAM_MR8=24'
check_run() {  # NODE|no-node EXPECTED ARGS...
  local node=$1 want=$2 got where
  shift 2
  got=$("$with_fw_node" "${node/#no-node/-}" /usr/bin/memsense "$@") || fail "memsense $* failed"
  [ "$got" = "$want" ] || fail "memsense $* printed
$got
instead of
$want"
  if [ "$node" = no-node ]; then where="without a node"; else where="on the sample node"; fi
  echo "ok: memsense${*:+ $*} $where"
}
check_run "$tmp/node" "$summary"
check_run "$tmp/node" "$json" -j
check_run "$tmp/node" "$shell" -s
check_run no-node "No DRAM information available."
check_run no-node "{}" -J

# Where a qemu user emulator is at hand, the arm64 binary runs the same way.
if command -v qemu-aarch64 >/dev/null && [ -d /usr/aarch64-linux-gnu ]; then
  got=$("$with_fw_node" "$tmp/node" qemu-aarch64 -L /usr/aarch64-linux-gnu \
    -E LD_LIBRARY_PATH=/usr/lib/aarch64-linux-gnu "$tmp/arm64/usr/bin/memsense" -j)
  [ "$got" = "$json" ] || fail "the arm64 binary printed $got"
  echo "ok: the arm64 package's memsense -j under qemu-aarch64"
else
  echo "note: qemu-aarch64 is not installed; the arm64 binary was only inspected"
fi

step "manual page and completion installed"
page=$(man -w memsense) || fail "man does not find memsense(1)"
[ "$page" = /usr/share/man/man1/memsense.1.gz ] || fail "man finds $page"
# bash-completion's own loader must find the file by the command's name.
offered=$(bash --norc --noprofile -c '
  source /usr/share/bash-completion/bash_completion
  __load_completion memsense || exit 1
  COMP_WORDS=(memsense -); COMP_CWORD=1
  _memsense
  echo "${COMPREPLY[*]}"') || fail "bash-completion does not load a completion for memsense"
[ "$offered" = "-h -j -J -s" ] || fail "the installed completion offers '$offered'"
echo "ok: $page; completion offers $offered"
echo "deb-check: both packages built, lint clean; the installed package works"
