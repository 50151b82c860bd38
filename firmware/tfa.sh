#!/usr/bin/env bash
# Builds Debian's own TF-A for qemu's arm64 virt machine from the archive's
# arm-trusted-firmware source package, at the version of the installed
# arm-trusted-firmware-tools, with contrib/firmware's library compiled into
# BL2 as an author would add it: contrib/tf-a's files copied beside
# qemu_bl2_setup.c and its qemu_bl2_setup.patch applied, which calls
# memsense_bl2_publish() in update_dt(), the tree update BL2 already makes,
# between fdt_open_into() and fdt_pack(). The test's own is the platform's
# memsense_plat_dram(), tests/firmware/boards/tfa_qemu.c: qemu trains no
# DRAM. TF-A's own libfdt is left as it is. BL33 is Debian's U-Boot for
# qemu_arm64, unchanged. One flash image per set of facts (BL1 at 0, the FIP
# at the platform's PLAT_QEMU_FIP_BASE), as a board's image carries the
# facts of its own training, a debug or a release build (DEBUG=1 prints
# TF-A's WARN and INFO lines, DEBUG=0 only NOTICE and ERROR): prints the
# folder that holds flash-NAME.bin for each NAME of the images below.
#
# The build is cached under the version, the source package's checksums,
# the sums of the project's files and of the U-Boot that go into it and the
# cross compiler's version (firmware/source-build.bash), so that no stale build
# passes for a fresh one.
# The source is the archive's, from where the installed
# arm-trusted-firmware-tools came (scripts/apt-source.sh); so is its
# fiptool, which makes the FIP.
#
#   firmware/tfa.sh         env: MEMSENSE_TFA_CACHE (default: see
#                           scripts/cache-dir.sh), MEMSENSE_TFA_JOBS (default
#                           JOBS, else 2)
#   firmware/tfa.sh source  prints the unpacked source's directory (fetched
#                           if need be), as the archive has it: TF-A's
#                           .checkpatch.conf
set -euo pipefail
shopt -s inherit_errexit
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
example=contrib/tf-a
board=tests/firmware/boards
jobs=${MEMSENSE_TFA_JOBS:-${JOBS:-2}}
bl33=/usr/lib/u-boot/qemu_arm64/u-boot.bin
# One image each: NAME, the entry of the test platform's facts, and the
# build, debug or release. tests/firmware/boot_tfa.py boots each.
images=(lpddr5-8g:debug lpddr4x-nomr:release bad-type:release)
die() { echo "tfa.sh: $*" >&2; exit 1; }

case ${1:-} in '' | source) ;; *) die "usage: tfa.sh [source]" ;; esac
version=$(dpkg-query -W -f='${Version}' arm-trusted-firmware-tools 2>/dev/null) ||
  die "arm-trusted-firmware-tools is not installed (scripts/deps.sh tfa-build)"
# shellcheck source=firmware/source-build.bash
. firmware/source-build.bash
source_build_cache tfa arm-trusted-firmware "$version" arm-trusted-firmware-tools
if [ "${1:-}" = source ]; then
  source_build_source
  echo "$source_dir/tree"
  exit 0
fi

uboot=$(dpkg-query -W -f='${Version}' u-boot-qemu 2>/dev/null) ||
  die "u-boot-qemu is not installed (scripts/deps.sh uboot)"
[ -s "$bl33" ] || die "no $bl33"
source_build_lock
key=$(source_build_key aarch64-linux-gnu-gcc contrib/firmware/memsense_fdt.c contrib/firmware/memsense_fdt.h \
  "$example/memsense_bl2.c" "$example/memsense_bl2.h" "$example/qemu_bl2_setup.patch" \
  "$board/facts.h" "$board/tfa_qemu.c" firmware/tfa.sh firmware/source-build.bash "$bl33" \
  <<<"u-boot-qemu $uboot ${images[*]}")
out=$cache/tfa-$version-$key
last=${images[-1]}
if [ -s "$out/flash-${last%:*}.bin" ]; then
  echo "$out"
  exit 0
fi

work=$(mktemp -d "$cache/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
start=$SECONDS
source_build_unpack "$work/src"
plat_dir=$work/src/plat/qemu/common
[ -f "$work/src/plat/qemu/qemu/platform.mk" ] || die "no plat/qemu/qemu in arm-trusted-firmware $version"
# As the example's patch says: the files beside qemu_bl2_setup.c, the patch
# applied from the top of the tree.
cp contrib/firmware/memsense_fdt.c contrib/firmware/memsense_fdt.h "$example/memsense_bl2.c" \
  "$example/memsense_bl2.h" "$plat_dir/"
patch -s -p1 -d "$work/src" <"$example/qemu_bl2_setup.patch" ||
  die "contrib/tf-a/qemu_bl2_setup.patch does not apply to $version"
# The test platform's facts, and the option that picks them.
cp "$board/facts.h" "$board/tfa_qemu.c" "$plat_dir/"
cat >>"$work/src/plat/qemu/qemu/platform.mk" <<'MAKE'

# memsense's test: the facts of the entry of tfa_qemu.c that MEMSENSE_FACTS
# names.
BL2_SOURCES		+=	${PLAT_QEMU_COMMON_PATH}/tfa_qemu.c
$(eval $(call add_define_val,MEMSENSE_FACTS,'"$(MEMSENSE_FACTS)"'))
MAKE
# Where BL2 looks for the FIP in the flash.
fip_base=$(sed -n 's/^#define[[:space:]]*PLAT_QEMU_FIP_BASE[[:space:]]*\(0x[0-9a-fA-F]*\)$/\1/p' \
  "$work/src/plat/qemu/qemu/include/platform_def.h")
[ -n "$fip_base" ] || die "no PLAT_QEMU_FIP_BASE in plat/qemu/qemu/include/platform_def.h"

# As Debian's rules build TF-A: these in the environment, where TF-A's make
# adds its own flags to them; on make's command line TF_LDFLAGS would
# replace TF-A's own linker flags. E=1, TF-A's default, makes warnings
# errors. tfa_make NAME BUILD VARIABLE=VALUE... TARGET... builds in
# build-NAME, its log beside; BUILD is debug (DEBUG=1, as Debian's rules
# build most platforms) or release (DEBUG=0, as a board ships).
tfa_make() {
  local name=$1 debug
  case $2 in debug) debug=1 ;; release) debug=0 ;; *) die "no build $2" ;; esac
  shift 2
  if ! CROSS_COMPILE=aarch64-linux-gnu- CFLAGS=--param=min-pagesize=0 LDFLAGS='' \
    TF_LDFLAGS=--no-warn-rwx-segments make -C "$work/src" -j "$jobs" PLAT=qemu DEBUG=$debug E=1 \
    BUILD_BASE="$work/build-$name" "$@" >"$work/build-$name.log" 2>&1; then
    tail -n 40 "$work/build-$name.log" >&2
    die "the TF-A build of $name failed"
  fi
}

# BL1 and BL31 know nothing of the facts: one of each for every image of a
# build.
builds=$(printf '%s\n' "${images[@]#*:}" | sort -u)
for build in $builds; do
  tfa_make "common-$build" "$build" BUILD_STRING=memsense bl1 bl31
done
mkdir "$work/result"
for image in "${images[@]}"; do
  name=${image%:*} build=${image#*:}
  common=$work/build-common-$build/qemu/$build
  tfa_make "$name" "$build" BUILD_STRING="memsense-$name" MEMSENSE_FACTS="$name" bl2
  bin=$work/build-$name/qemu/$build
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

echo "$((SECONDS - start)) s, make -j $jobs, ${#images[@]} images" >"$work/result/build-time"
source_build_keep "$work/result" "$out"
echo "built TF-A $version for qemu in $((SECONDS - start)) s with make -j $jobs" >&2
echo "$out"
