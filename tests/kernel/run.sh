#!/usr/bin/env bash
# Runs the arm64 build of memsense on Debian's own arm64 kernel under qemu
# (TCG), one boot per node in tests/kernel/scenarios.py, the node placed in
# the device tree as the boot firmware would. Every boot also runs the static
# arm64 build and the 32-bit armhf builds, dynamic and static (the kernel runs
# 32-bit Arm processes): the static ones inside a root that holds nothing but
# them; those are glibc's and musl's (make static LIBC=both). With --arch
# riscv64, the riscv64 builds the same way (dynamic, glibc's and musl's
# static) on Debian's riscv64 kernel of trixie, under qemu-system-riscv64
# with its default firmware (OpenSBI). Builds the binaries, fetches the
# kernel and a static busybox (cached outside the work tree), assembles the
# guest, then boots and checks (boot_scenarios.py).
#
#   tests/kernel/run.sh [--arch arm64|riscv64] [DRIVER]      env: MEMSENSE_KERNEL_CACHE
#
# DRIVER boots and checks, given boot_scenarios.py's arguments (the default;
# tests/firmware/boot_uboot.py boots through U-Boot); the kernel's
# architecture is said to it by --arch, first. It finds this folder's modules
# (devicetree.py, records.py, scenarios.py) on PYTHONPATH.
set -euo pipefail
shopt -s inherit_errexit
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
arch=arm64
if [ "${1:-}" = --arch ]; then
  arch=${2:?--arch arm64 or riscv64}
  shift 2
fi
driver=${1:-tests/kernel/boot_scenarios.py}
work=build-$arch/kernel-test
# The guest's binaries: dynamic ones in /usr/bin, static ones in /static.
case $arch in
  arm64)
    dynamic=(arm64 armhf)
    static=(arm64-static armhf-static arm64-musl armhf-musl)
    deps=kernel kernel_file='/vmlinuz[^/]*$' qemu=qemu-system-aarch64
    ;;
  riscv64)
    dynamic=(riscv64)
    static=(riscv64-static riscv64-musl)
    # Debian's riscv64 kernel is an uncompressed Image, named vmlinux.
    deps=kernel-riscv64 kernel_file='/vmlinux-[^/]*$' qemu=qemu-system-riscv64
    ;;
  *) echo "run.sh: --arch is arm64 or riscv64, not '$arch'" >&2; exit 2 ;;
esac

if ! command -v dpkg >/dev/null 2>&1; then
  echo "run.sh: needs Debian's $arch packages (dpkg, apt-get)" >&2
  exit 1
fi

# The same builds as make cross and make static LIBC=both; their packages
# make arm64 and armhf known to dpkg (riscv64 only where the archive has it).
scripts/deps.sh "$deps"
binaries=()
for build in "${dynamic[@]}" "${static[@]}"; do
  toolchains/cross.sh build "$build"
  case $build in arm64*) machine=AArch64 ;; armhf*) machine=ARM ;; riscv64*) machine=RISC-V ;; esac
  if ! grep -q "Machine: *$machine\$" <<<"$(readelf -h "build-$build/memsense")"; then
    echo "run.sh: build-$build/memsense is not an $build build; remove build-$build and run again" >&2
    exit 1
  fi
  binaries+=("build-$build/memsense")
done

fetch_arch=$arch
# shellcheck source=tests/kernel/fetch.bash
. tests/kernel/fetch.bash
kernel_pkg=$(kernel_package)
kernel=$(fetched "$kernel_pkg" "$kernel_file")
busybox=$(fetched busybox-static '/bin/busybox$')
# Where the dynamic builds' loader and libraries are taken from: arm64's
# and armhf's from this machine, which has them for the builds; riscv64's
# from Debian's packages of them (a machine before trixie has none): the C
# library, jansson, and libgcc's, which a call GCC leaves to it (a byte swap
# without Zbb) brings in.
lib_roots=("")
if [ "$arch" = riscv64 ]; then
  lib_roots=("$(unpacked libc6)" "$(unpacked libjansson4)" "$(unpacked libgcc-s1)")
fi
# target_file PATH: PATH in the first of lib_roots that has it, or under
# /usr there (a package of a merged /usr has no /lib of its own).
target_file() {
  local root
  for root in "${lib_roots[@]}"; do
    if [ -e "$root$1" ]; then echo "$root$1"; return; fi
    if [ -e "$root/usr$1" ]; then echo "$root/usr$1"; return; fi
  done
  return 1
}

# The guest: busybox, tests/kernel/init, each dynamic binary as built with the
# loader and the libraries it names, so that the shipped binary is what runs,
# and the static binaries alone in /static, with no loader and no library.
stage=$work/initramfs
rm -rf "$stage"
mkdir -p "$work" "$stage"/{bin,usr/bin,proc,sys,dev,tmp} "$stage/static/sys"
install -m 755 "$busybox" "$stage/bin/busybox"
install -m 755 tests/kernel/init "$stage/init"
for build in "${static[@]}"; do
  install -m 755 "build-$build/memsense" "$stage/static/memsense-$build"
done

needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
for build in "${dynamic[@]}"; do
  binary=build-$build/memsense
  case $build in
    arm64) multiarch=/usr/lib/aarch64-linux-gnu ;;
    armhf) multiarch=/usr/lib/arm-linux-gnueabihf ;;
    riscv64) multiarch=/usr/lib/riscv64-linux-gnu ;;
  esac
  install -m 755 "$binary" "$stage/usr/bin/memsense-$build"
  mkdir -p "$stage$multiarch"
  interp=$(readelf -l "$binary" | sed -n 's/.*program interpreter: \(.*\)]/\1/p')
  mkdir -p "$stage$(dirname "$interp")"
  from=$(target_file "$interp") || { echo "run.sh: no loader $interp for $binary" >&2; exit 1; }
  cp -L "$from" "$stage$interp"
  todo=("$binary")
  while [ ${#todo[@]} -gt 0 ]; do
    file=${todo[0]}
    todo=("${todo[@]:1}")
    for lib in $(needed "$file"); do
      [ "$lib" = "$(basename "$interp")" ] && continue
      [ -e "$stage$multiarch/$lib" ] && continue
      if ! from=$(target_file "$multiarch/$lib"); then
        echo "run.sh: $file needs $lib, which is not in $multiarch" >&2
        exit 1
      fi
      cp -L "$from" "$stage$multiarch/$lib"
      todo+=("$from")
    done
  done
done
(cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$work/initramfs.cpio"

echo "Booting $(basename "$kernel") under $qemu (TCG) with ${driver##*/}, one boot per scenario, each running ${dynamic[*]} ${static[*]}"
PYTHONPATH=$top/tests/kernel${PYTHONPATH:+:$PYTHONPATH} python3 -B -u "$driver" --arch "$arch" "$kernel" "$work/initramfs.cpio" "$work" "${binaries[@]}"
