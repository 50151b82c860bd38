#!/usr/bin/env bash
# Builds Debian's own TF-A for qemu's arm64 virt machine from the archive's
# arm-trusted-firmware source package, at the version of the installed
# arm-trusted-firmware-tools, with contrib/firmware's library compiled into
# BL2: qemu_bl2_setup.patch calls memsense_bl2.c's memsense_bl2_publish()
# in update_dt(), the tree update BL2 already makes, between fdt_open_into()
# and fdt_pack(). TF-A's own libfdt is left as it is. BL33 is Debian's
# U-Boot for qemu_arm64, unchanged. One flash image per set of facts (BL1 at
# 0, the FIP at the platform's PLAT_QEMU_FIP_BASE), as a board's image
# carries the facts of its own training: prints the folder that holds
# flash-NAME.bin for each NAME of memsense_bl2.c's table.
#
# The build is cached under the version, the source package's checksums,
# the sums of the project's files and of the U-Boot that go into it and the
# cross compiler's version (firmware/source-build.bash), so that no stale build
# passes for a fresh one.
# The source is the archive's, from where the installed
# arm-trusted-firmware-tools came (scripts/apt-source.sh); so is its
# fiptool, which makes the FIP.
#
#   firmware/tfa.sh       env: MEMSENSE_TFA_CACHE (default: see
#                                  scripts/cache-dir.sh), MEMSENSE_TFA_JOBS
#                                  (default JOBS, else 2)
set -euo pipefail
shopt -s inherit_errexit
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
here=firmware/tfa
jobs=${MEMSENSE_TFA_JOBS:-${JOBS:-2}}
bl33=/usr/lib/u-boot/qemu_arm64/u-boot.bin
# The names of memsense_bl2.c's table, one image each.
facts=(lpddr5-8g lpddr4x-nomr type-too-long)
die() { echo "tfa.sh: $*" >&2; exit 1; }

version=$(dpkg-query -W -f='${Version}' arm-trusted-firmware-tools 2>/dev/null) ||
  die "arm-trusted-firmware-tools is not installed (scripts/deps.sh tfa-build)"
uboot=$(dpkg-query -W -f='${Version}' u-boot-qemu 2>/dev/null) ||
  die "u-boot-qemu is not installed (scripts/deps.sh uboot)"
[ -s "$bl33" ] || die "no $bl33"

# shellcheck source=firmware/source-build.bash
. firmware/source-build.bash
source_build_cache tfa arm-trusted-firmware "$version" arm-trusted-firmware-tools
source_build_lock
key=$(source_build_key aarch64-linux-gnu-gcc contrib/firmware/memsense_fdt.c contrib/firmware/memsense_fdt.h \
  "$here/memsense_bl2.c" "$here/qemu_bl2_setup.patch" firmware/tfa.sh firmware/source-build.bash "$bl33" \
  <<<"u-boot-qemu $uboot")
out=$cache/tfa-$version-$key
if [ -s "$out/flash-${facts[-1]}.bin" ]; then
  echo "$out"
  exit 0
fi

work=$(mktemp -d "$cache/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
start=$SECONDS
source_build_unpack "$work/src"
platform=$work/src/plat/qemu
[ -f "$platform/qemu/platform.mk" ] || die "no plat/qemu/qemu in arm-trusted-firmware $version"
patch -s -p1 -d "$work/src" <"$here/qemu_bl2_setup.patch" || die "qemu_bl2_setup.patch does not apply to $version"
cp contrib/firmware/memsense_fdt.c contrib/firmware/memsense_fdt.h "$here/memsense_bl2.c" "$platform/common/"
# libfdt.mk, which the platform includes, already puts TF-A's libfdt on the
# include path, where the library's <libfdt.h> finds it.
cat >>"$platform/qemu/platform.mk" <<'MAKE'

# memsense: the DRAM facts published in BL2's update_dt(), the entry of
# memsense_bl2.c's table that MEMSENSE_FACTS names.
BL2_SOURCES		+=	plat/qemu/common/memsense_fdt.c		\
				plat/qemu/common/memsense_bl2.c
$(eval $(call add_define_val,MEMSENSE_FACTS,'"$(MEMSENSE_FACTS)"'))
MAKE
# Where BL2 looks for the FIP in the flash.
fip_base=$(sed -n 's/^#define[[:space:]]*PLAT_QEMU_FIP_BASE[[:space:]]*\(0x[0-9a-fA-F]*\)$/\1/p' \
  "$platform/qemu/include/platform_def.h")
[ -n "$fip_base" ] || die "no PLAT_QEMU_FIP_BASE in plat/qemu/qemu/include/platform_def.h"

# As Debian's rules build TF-A (DEBUG=1, as for most of its platforms):
# these in the environment, where TF-A's make adds its own flags to them; on
# make's command line TF_LDFLAGS would replace TF-A's own linker flags. E=1,
# TF-A's default, makes warnings errors. tfa_make NAME VARIABLE=VALUE...
# TARGET... builds in build-NAME, its log beside.
tfa_make() {
  local name=$1
  shift
  if ! CROSS_COMPILE=aarch64-linux-gnu- CFLAGS=--param=min-pagesize=0 LDFLAGS='' \
    TF_LDFLAGS=--no-warn-rwx-segments make -C "$work/src" -j "$jobs" PLAT=qemu DEBUG=1 E=1 \
    BUILD_BASE="$work/build-$name" "$@" >"$work/build-$name.log" 2>&1; then
    tail -n 40 "$work/build-$name.log" >&2
    die "the TF-A build of $name failed"
  fi
}

# BL1 and BL31 know nothing of the facts: one of each for every image.
tfa_make common BUILD_STRING=memsense bl1 bl31
common=$work/build-common/qemu/debug
mkdir "$work/result"
for name in "${facts[@]}"; do
  tfa_make "$name" BUILD_STRING="memsense-$name" MEMSENSE_FACTS="$name" bl2
  bin=$work/build-$name/qemu/debug
  # The library in the image, not only in the tree.
  grep -q 'memsense_fdt_publish' <<<"$(aarch64-linux-gnu-nm "$bin/bl2/bl2.elf")" ||
    die "memsense_fdt_publish is not in the BL2 that was built"
  fiptool create --tb-fw "$bin/bl2.bin" --soc-fw "$common/bl31.bin" --nt-fw "$bl33" "$bin/fip.bin"
  flash=$work/result/flash-$name.bin
  cp "$common/bl1.bin" "$flash"
  [ "$(stat -c %s "$flash")" -le "$((fip_base))" ] || die "BL1 runs into the FIP at $fip_base"
  dd if="$bin/fip.bin" of="$flash" bs=4096 seek="$((fip_base / 4096))" conv=notrunc status=none
done
cp "$work"/build-*.log "$work/result/"

echo "$((SECONDS - start)) s, make -j $jobs, ${#facts[@]} images" >"$work/result/build-time"
source_build_keep "$work/result" "$out"
echo "built TF-A $version for qemu in $((SECONDS - start)) s with make -j $jobs" >&2
echo "$out"
