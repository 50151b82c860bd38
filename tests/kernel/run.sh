#!/usr/bin/env bash
# Runs the arm64 build of memsense on Debian's own arm64 kernel under qemu
# (TCG), one boot per node in tests/kernel/scenarios.py, the node placed in
# the device tree as the boot firmware would. Every boot also runs the static
# arm64 build and the 32-bit armhf builds, dynamic and static (the kernel runs
# 32-bit Arm processes): the static ones inside a root that holds nothing but
# them; those are glibc's and musl's (make static LIBC=both). Builds the binaries, fetches the kernel and a static busybox (cached
# outside the work tree), assembles the guest, then boots and checks
# (boot_scenarios.py).
#
#   tests/kernel/run.sh [DRIVER]          env: MEMSENSE_KERNEL_CACHE
#
# DRIVER boots and checks, given boot_scenarios.py's arguments (the default;
# tests/firmware/boot_uboot.py boots through U-Boot); it finds this folder's
# modules (devicetree.py, records.py, scenarios.py) on PYTHONPATH.
set -euo pipefail
shopt -s inherit_errexit
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
driver=${1:-tests/kernel/boot_scenarios.py}
work=build-arm64/kernel-test
# The guest's binaries: dynamic ones in /usr/bin, static ones in /static.
dynamic=(arm64 armhf)
static=(arm64-static armhf-static arm64-musl armhf-musl)

if ! command -v dpkg >/dev/null 2>&1; then
  echo "run.sh: needs Debian's arm64 packages (dpkg, apt-get)" >&2
  exit 1
fi

# The same builds as make cross and make static LIBC=both; their packages
# make arm64 and armhf known to dpkg.
scripts/deps.sh kernel
binaries=()
for arch in "${dynamic[@]}" "${static[@]}"; do
  toolchains/cross.sh build "$arch"
  case $arch in arm64*) machine=AArch64 ;; armhf*) machine=ARM ;; esac
  if ! grep -q "Machine: *$machine\$" <<<"$(readelf -h "build-$arch/memsense")"; then
    echo "run.sh: build-$arch/memsense is not an $arch build; remove build-$arch and run again" >&2
    exit 1
  fi
  binaries+=("build-$arch/memsense")
done

# shellcheck source=tests/kernel/fetch.bash
. tests/kernel/fetch.bash
kernel_pkg=$(kernel_package)
kernel=$(fetched "$kernel_pkg" '/vmlinuz[^/]*$')
busybox=$(fetched busybox-static '/bin/busybox$')

# The guest: busybox, tests/kernel/init, each dynamic binary as built with the
# loader and the libraries it names, so that the shipped binary is what runs,
# and the static binaries alone in /static, with no loader and no library.
stage=$work/initramfs
rm -rf "$stage"
mkdir -p "$work" "$stage"/{bin,usr/bin,proc,sys,dev,tmp} "$stage/static/sys"
install -m 755 "$busybox" "$stage/bin/busybox"
install -m 755 tests/kernel/init "$stage/init"
for arch in "${static[@]}"; do
  install -m 755 "build-$arch/memsense" "$stage/static/memsense-$arch"
done

needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
for arch in "${dynamic[@]}"; do
  binary=build-$arch/memsense
  case $arch in arm64) multiarch=/usr/lib/aarch64-linux-gnu ;; armhf) multiarch=/usr/lib/arm-linux-gnueabihf ;; esac
  install -m 755 "$binary" "$stage/usr/bin/memsense-$arch"
  mkdir -p "$stage$multiarch"
  interp=$(readelf -l "$binary" | sed -n 's/.*program interpreter: \(.*\)]/\1/p')
  mkdir -p "$stage$(dirname "$interp")"
  cp -L "$interp" "$stage$interp"
  todo=("$binary")
  while [ ${#todo[@]} -gt 0 ]; do
    file=${todo[0]}
    todo=("${todo[@]:1}")
    for lib in $(needed "$file"); do
      [ "$lib" = "$(basename "$interp")" ] && continue
      [ -e "$stage$multiarch/$lib" ] && continue
      if [ ! -e "$multiarch/$lib" ]; then
        echo "run.sh: $file needs $lib, which is not in $multiarch" >&2
        exit 1
      fi
      cp -L "$multiarch/$lib" "$stage$multiarch/$lib"
      todo+=("$multiarch/$lib")
    done
  done
done
(cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$work/initramfs.cpio"

echo "Booting $(basename "$kernel") under qemu-system-aarch64 (TCG) with ${driver##*/}, one boot per scenario, each running ${dynamic[*]} ${static[*]}"
PYTHONPATH=$top/tests/kernel${PYTHONPATH:+:$PYTHONPATH} python3 -B -u "$driver" "$kernel" "$work/initramfs.cpio" "$work" "${binaries[@]}"
