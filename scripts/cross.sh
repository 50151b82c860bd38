#!/usr/bin/env bash
# Cross builds, and the host's end-to-end suite run against them under
# qemu-user with the same fixtures and the same expected bytes.
#
#   scripts/cross.sh build ARCH              builds build-ARCH/memsense
#   scripts/cross.sh test ARCH HOST_BUILD    runs HOST_BUILD's suite against it
#
# ARCH: arm64 (the boards) or s390x (big-endian, static, only for testing the
# byte order). Missing packages are installed as for the other targets.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/cross.sh build ARCH | test ARCH HOST_BUILD   (ARCH: arm64, s390x)" >&2
  exit 2
}
[ $# -ge 2 ] || usage
action=$1 arch=$2
out=build-$arch
case $arch in
  arm64)
    triplet=aarch64-linux-gnu
    launcher="qemu-aarch64 -L /usr/aarch64-linux-gnu"
    ;;
  s390x)
    triplet=s390x-linux-gnu
    launcher=qemu-s390x
    ;;
  *) echo "cross.sh: unknown ARCH '$arch'" >&2; usage ;;
esac

# Debian's s390x libjansson-dev, unpacked into the build tree. apt gets state
# of its own for this, so that dpkg never learns the architecture: the
# security suite has no s390x, and every later apt-get run on the machine
# would fetch lists that can never be installed from.
unpack_s390x_jansson() {
  local root=$out/target-root apt=$PWD/$out/apt
  [ -f "$root/usr/lib/s390x-linux-gnu/pkgconfig/jansson.pc" ] && return 0
  command -v apt-get >/dev/null 2>&1 || {
    echo "cross.sh: the s390x build takes jansson from Debian's archive and needs apt-get" >&2
    exit 1
  }
  rm -rf "$apt" "$root"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/debs"
  : >"$apt/status"
  # apt downloads as its own unprivileged user when run as root.
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$apt/debs"; fi
  local opts=(-qq -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
    -o "Dir::State::Status=$apt/status" -o APT::Architecture=s390x -o APT::Architectures::=s390x)
  echo "Fetching Debian's s390x libjansson-dev into $root" >&2
  apt-get "${opts[@]}" update
  (cd "$apt/debs" && apt-get "${opts[@]}" download libjansson-dev)
  dpkg-deb -x "$apt"/debs/libjansson-dev_*_s390x.deb "$root"
  # Without the shared library's link the archive is all there is to find,
  # which is what a static link needs.
  rm -f "$root/usr/lib/s390x-linux-gnu/libjansson.so"
  rm -rf "$apt"
}

build() {
  scripts/deps.sh build "cross-$arch"
  [ "$arch" = s390x ] && unpack_s390x_jansson
  # The toolchain counts only at the first configure; the cache keeps it.
  local first=()
  [ -f "$out/CMakeCache.txt" ] || first=(-DCMAKE_TOOLCHAIN_FILE="cmake/$triplet.cmake" -DBUILD_TESTING=OFF -DMEMSENSE_WERROR=ON)
  cmake -S . -B "$out" "${first[@]}" >/dev/null
  # Its own make, not a part of the caller's: -j is given here.
  env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS cmake --build "$out" --target memsense -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}"
}

run_suite() {
  local host=$1 bin=$PWD/$out/memsense
  [ -x "$host/tests/memsense_tests" ] || { echo "cross.sh: no suite in $host (make test builds it)" >&2; exit 1; }
  [ -x "$bin" ] || { echo "cross.sh: no $bin (scripts/cross.sh build $arch)" >&2; exit 1; }
  if [ "$arch" = arm64 ] && readelf -d "$bin" | grep -q 'NEEDED.*libstdc++'; then
    echo "cross.sh: $bin needs libstdc++ at run time" >&2
    exit 1
  fi
  echo "== the end-to-end suite against $bin under $launcher"
  MEMSENSE_TEST_BINARY=$bin MEMSENSE_TEST_LAUNCHER=$launcher "$host/tests/memsense_tests" --gtest_brief=1
}

case $action in
  build) build ;;
  test) [ $# -eq 3 ] || usage; run_suite "$3" ;;
  *) usage ;;
esac
