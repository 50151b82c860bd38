#!/usr/bin/env bash
# Cross builds, and the host's end-to-end suite run against them under
# qemu-user with the same fixtures and the same expected bytes.
#
#   toolchains/cross.sh build ARCH              builds build-ARCH/memsense
#   toolchains/cross.sh test ARCH HOST_BUILD    runs HOST_BUILD's suite against it
#   toolchains/cross.sh check-hardening ARCH    shows the hardening in build-ARCH/memsense
#
# ARCH: arm64 (the boards), armhf (32-bit Arm userlands), riscv64 (RISC-V
# boards) or s390x (big-endian, static, only for testing the byte order); or
# arm64-static, armhf-static, riscv64-static, amd64-static: one fully static,
# hardened file for a board without packages, run under qemu-user without a
# sysroot (amd64-static natively, on an amd64 machine); or arm64-musl,
# armhf-musl, riscv64-musl, amd64-musl: the same single file with Debian's
# musl in place of glibc and jansson built for musl from Debian's source
# (toolchains/musl-jansson.sh), a tenth the size. Missing packages are
# installed as for the other targets.
#
# riscv64 is in Debian's archive from trixie on. On an older Debian
# (bookworm: no riscv64 libraries, a cross glibc without static-pie, and a
# linker that cannot link trixie's musl) every riscv64 action runs in a fresh
# trixie root with riscv64 known to its dpkg (deb/root.sh, cached), the
# tree and the caches bound at their own paths, so its results land here.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: toolchains/cross.sh build ARCH | test ARCH HOST_BUILD | check-hardening ARCH" >&2
  echo "  (ARCH: arm64, armhf, riscv64, s390x, arm64-static, armhf-static, riscv64-static," >&2
  echo "   amd64-static, arm64-musl, armhf-musl, riscv64-musl, amd64-musl)" >&2
  exit 2
}
[ $# -ge 2 ] || usage
action=$1 arch=$2
out=build-$arch
static=false musl=false
case $arch in *-static) static=true ;; *-musl) static=true musl=true ;; esac
base=${arch%-static}
base=${base%-musl}
case $base in
  arm64)
    triplet=aarch64-linux-gnu
    musl_triplet=aarch64-linux-musl
    launcher="qemu-aarch64 -L /usr/aarch64-linux-gnu"
    deps=cross-arm64
    ;;
  armhf)
    triplet=arm-linux-gnueabihf
    musl_triplet=arm-linux-musleabihf
    launcher="qemu-arm -L /usr/arm-linux-gnueabihf"
    deps=cross-armhf
    ;;
  riscv64)
    triplet=riscv64-linux-gnu
    musl_triplet=riscv64-linux-musl
    launcher="qemu-riscv64 -L /usr/riscv64-linux-gnu"
    deps=cross-riscv64
    ;;
  s390x)
    triplet=s390x-linux-gnu
    launcher=qemu-s390x
    deps=cross-s390x
    ;;
  amd64)
    triplet=x86_64-linux-gnu
    musl_triplet=x86_64-linux-musl
    launcher=
    deps=build
    ;;
  *) echo "cross.sh: unknown ARCH '$arch'" >&2; usage ;;
esac
case $arch in
  s390x-static | s390x-musl | amd64) echo "cross.sh: unknown ARCH '$arch'" >&2; usage ;;
esac
# A static build must run where nothing else is: no sysroot for qemu.
if $static; then launcher=${launcher%% *}; fi
if [ "$base" = amd64 ] && [ "$(dpkg --print-architecture 2>/dev/null)" != amd64 ]; then
  echo "cross.sh: $arch is built with this machine's own compiler; it is not amd64" >&2
  exit 1
fi

# The riscv64 actions on a Debian release before trixie, in a trixie root
# with what the builds install, and what the host's suite runs with there
# (strace, python3, the libraries it links) and git for the version.
if [ "$base" = riscv64 ] && ! scripts/deps.sh --serves riscv64; then
  top=$PWD
  mapfile -t packages < <(scripts/deps.sh --list build cross-riscv64 musl-riscv64)
  tarball=$(deb/root.sh tarball --foreign riscv64 trixie "${packages[@]}" libfdt1 strace python3 git xz-utils)
  binds=(--bind "$top:$top")
  musl_cache=$(scripts/cache-dir.sh musl)
  binds+=(--bind "$musl_cache:$musl_cache")
  # The history, for the version (a worktree's is elsewhere).
  if gitdir=$(git rev-parse --path-format=absolute --git-common-dir 2>/dev/null) &&
    [[ $gitdir != "$top"/* ]]; then
    binds+=(--ro-bind "$gitdir:$gitdir")
  fi
  # The host's suite, wherever its build is.
  if [ "$action" = test ] && [ $# -eq 3 ]; then
    host=$(realpath "$3")
    [[ $host == "$top"/* ]] || binds+=(--ro-bind "$host:$host")
  fi
  # shellcheck disable=SC1091 # the running system's, not ours
  echo "cross.sh: $(. /etc/os-release && echo "$PRETTY_NAME") has no riscv64 in its archive: $action $arch in a trixie root" >&2
  # shellcheck disable=SC2016 # expanded in the root
  exec deb/root.sh enter "${binds[@]}" "$tarball" -- \
    bash -c 'cd "$1" && shift && exec toolchains/cross.sh "$@"' cross "$top" "$@"
fi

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

# The hardening flags of the static build that the compiler takes, for
# jansson: the CMake build gives memsense the same.
musl_cflags() {
  local flags="-O2 -fstack-protector-strong" flag
  for flag in -fstack-clash-protection -fcf-protection -mbranch-protection=standard; do
    if "$triplet-gcc" -Werror "$flag" -xc -c -o /dev/null /dev/null 2>/dev/null; then
      flags+=" $flag"
    fi
  done
  echo "$flags"
}

build() {
  if $musl; then
    scripts/deps.sh build "$deps" "musl-$base"
  else
    scripts/deps.sh build "$deps"
  fi
  [ "$arch" = s390x ] && unpack_s390x_jansson
  local jansson=
  $musl && jansson=$(toolchains/musl-jansson.sh "$musl_triplet" "$(musl_cflags)")
  # A jansson built afresh (a new recipe, compiler or musl) is a new prefix:
  # the cache, which found the old one, starts over.
  if $musl && [ -f "$out/CMakeCache.txt" ] &&
    ! grep -qxF "MEMSENSE_JANSSON_PREFIX:UNINITIALIZED=$jansson" "$out/CMakeCache.txt"; then
    rm -f "$out/CMakeCache.txt"
  fi
  # The toolchain counts only at the first configure; the cache keeps it.
  local first=()
  if [ ! -f "$out/CMakeCache.txt" ]; then
    first=(-DBUILD_TESTING=OFF -DMEMSENSE_WERROR=ON)
    if $musl; then
      first+=(-DCMAKE_TOOLCHAIN_FILE="toolchains/cmake/$musl_triplet.cmake" -DMEMSENSE_JANSSON_PREFIX="$jansson")
    elif [ "$arch" != amd64-static ]; then
      first+=(-DCMAKE_TOOLCHAIN_FILE="toolchains/cmake/$triplet.cmake")
    fi
    $static && first+=(-DMEMSENSE_STATIC=ON)
  fi
  cmake -S . -B "$out" "${first[@]}" >/dev/null
  # Its own make, not a part of the caller's: -j is given here.
  env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS cmake --build "$out" --target memsense -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}"
  if $static; then
    "$triplet-strip" -o "$out/memsense.stripped" "$out/memsense"
    echo "$out/memsense: $(stat -c %s "$out/memsense.stripped") bytes stripped ($out/memsense.stripped)"
  fi
}

# What makes a static build one file for any board, and hardened: no program
# interpreter, no NEEDED entry, RELRO, the stack protector and (glibc's
# only) fortified calls linked in, and static-pie where the C library can
# start one (all but glibc's armhf). A static-pie must bind at once; a plain static executable has no
# lazy binding to turn off (its C library resolves all before protecting the
# RELRO segment).
check_static() {
  local bin=$1 problems=() header segments dynamic symbols
  header=$(readelf -hW "$bin")
  segments=$(readelf -lW "$bin")
  dynamic=$(readelf -dW "$bin")
  symbols=$(readelf -sW "$bin")
  grep -q 'INTERP' <<<"$segments" && problems+=("has a program interpreter")
  grep -q '(NEEDED)' <<<"$dynamic" && problems+=("needs shared libraries")
  grep -q 'GNU_RELRO' <<<"$segments" || problems+=("has no RELRO segment")
  grep -q ' __stack_chk_fail$' <<<"$symbols" || problems+=("has no stack protector")
  # musl has no _FORTIFY_SOURCE of its own (check-hardening.py says so).
  $musl || grep -Eq ' __[a-z]+_chk$' <<<"$symbols" || problems+=("has no fortified call")
  if grep -q 'Type: *DYN' <<<"$header"; then
    grep -q 'BIND_NOW' <<<"$dynamic" || problems+=("is a static-pie that binds lazily")
  elif $musl || [ "$base" != armhf ]; then
    problems+=("is not a static-pie")
  fi
  if [ ${#problems[@]} -gt 0 ]; then
    local all
    printf -v all '%s; ' "${problems[@]}"
    echo "cross.sh: $bin: ${all%; }" >&2
    exit 1
  fi
  echo "$bin: static, no interpreter or NEEDED, RELRO, stack protector$($musl || echo ', fortify')$(
    grep -q 'Type: *DYN' <<<"$header" && echo ', static-pie, bind now')"
  check_hardening "$bin"
}

# Stack clash protection, CET or BTI, and 64-bit offsets and time on armhf,
# shown in the code and debug information of the unstripped file (the
# release file is it, stripped) and in the flags that compiled it.
check_hardening() {
  local libc=(--cxx "$triplet-g++")
  $musl && libc=(--cxx "$triplet-g++ -specs=$PWD/$out/musl.specs" --libc musl)
  python3 toolchains/check-hardening.py "$base" "$1" "${libc[@]}" \
    --flags "$out/CMakeFiles/memsense.dir/flags.make"
}

run_suite() {
  local host=$1 bin=$PWD/$out/memsense
  [ -x "$host/tests/memsense_tests" ] || { echo "cross.sh: no suite in $host (make test builds it)" >&2; exit 1; }
  [ -x "$bin" ] || { echo "cross.sh: no $bin (toolchains/cross.sh build $arch)" >&2; exit 1; }
  if [ "$arch" != s390x ] && ! $static; then
    local dynamic
    dynamic=$(readelf -d "$bin")
    if grep -q 'NEEDED.*libstdc++' <<<"$dynamic"; then
      echo "cross.sh: $bin needs libstdc++ at run time" >&2
      exit 1
    fi
  fi
  $static && check_static "$bin"
  echo "== the end-to-end suite against $bin${launcher:+ under $launcher}"
  MEMSENSE_TEST_BINARY=$bin MEMSENSE_TEST_LAUNCHER=$launcher MEMSENSE_TEST_LIBC=$($musl && echo musl || echo glibc) \
    "$host/tests/memsense_tests" --gtest_brief=1
}

case $action in
  build) build ;;
  check-hardening) check_hardening "$out/memsense" ;;
  test) [ $# -eq 3 ] || usage; run_suite "$3" ;;
  *) usage ;;
esac
