#!/usr/bin/env bash
# Builds Debian's own U-Boot for qemu_arm64 from the archive's u-boot source
# package, at the version of the installed u-boot-qemu (the one make
# test-uboot boots), with contrib/firmware's library compiled into the board
# code: contrib/u-boot/memsense_board.c, called through ft_board_setup() as
# memsense.config turns CONFIG_OF_BOARD_SETUP on, the test board's facts
# from tests/firmware/boards/qemu_arm64.c. Only files are added to
# board/emulation/qemu-arm, with the lines doc/firmware.md gives; U-Boot's
# own libfdt is left as it is. A second build, made from the first with
# tight-pad.config merged too, has CONFIG_SYS_FDT_PAD too small for the node.
# Prints the path of the first's u-boot.bin; beside it are its .config as
# u-boot.config, and the second's as u-boot-tight-pad.bin and .config.
#
# The builds are cached under the version, the source package's checksums,
# the sums of the project's files that go into them and the cross compiler's
# version (firmware/source-build.bash), so that no stale build passes for a
# fresh one. The source is the archive's, from where the installed
# u-boot-qemu came (scripts/apt-source.sh).
#
#   firmware/uboot.sh         env: MEMSENSE_UBOOT_CACHE (default: see
#                                      scripts/cache-dir.sh), MEMSENSE_UBOOT_JOBS
#                                      (default JOBS, else 2)
#   firmware/uboot.sh source  prints the unpacked source's directory
#                                      (fetched if need be), as the archive has
#                                      it: U-Boot's own scripts, its checkpatch
set -euo pipefail
shopt -s inherit_errexit
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
here=firmware/uboot
jobs=${MEMSENSE_UBOOT_JOBS:-${JOBS:-2}}
cross=aarch64-linux-gnu-
die() { echo "uboot.sh: $*" >&2; exit 1; }

case ${1:-} in '' | source) ;; *) die "usage: firmware/uboot.sh [source]" ;; esac
version=$(dpkg-query -W -f='${Version}' u-boot-qemu 2>/dev/null) ||
  die "u-boot-qemu is not installed (scripts/deps.sh uboot-source)"
# shellcheck source=firmware/source-build.bash
. firmware/source-build.bash
source_build_cache uboot u-boot "$version" u-boot-qemu

# The unpacked source is kept as it came, for other uses of it (U-Boot's
# checkpatch); the build adds the board's files to a copy.
if [ "${1:-}" = source ]; then
  source_build_source
  echo "$source_dir/tree"
  exit 0
fi

source_build_lock
files=(contrib/firmware/memsense_fdt.c contrib/firmware/memsense_fdt.h contrib/u-boot/memsense_board.c
  contrib/u-boot/memsense_board.h tests/firmware/boards/facts.h tests/firmware/boards/qemu_arm64.c)
key=$(source_build_key "${cross}gcc" "${files[@]}" "$here/memsense.config" "$here/tight-pad.config" \
  firmware/uboot.sh firmware/source-build.bash </dev/null)
out=$cache/u-boot-$version-$key
if [ -s "$out/u-boot.bin" ] && [ -s "$out/u-boot-tight-pad.bin" ]; then
  echo "$out/u-boot.bin"
  exit 0
fi

work=$(mktemp -d "$cache/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
start=$SECONDS
source_build_unpack "$work/src"
board=$work/src/board/emulation/qemu-arm
[ -f "$board/Makefile" ] || die "no board/emulation/qemu-arm in u-boot $version"
cp "${files[@]}" "$board/"
# The guide's lines (doc/firmware.md shows them as an excerpt of this file),
# then the test board's own (its facts, tests/firmware/boards/qemu_arm64.c):
# every file must build without a warning.
cat >>"$board/Makefile" <<'MAKE'

# memsense: the DRAM facts published in ft_board_setup().
obj-y += memsense_fdt.o memsense_board.o
ccflags-y += -I$(srctree)/include/linux
MAKE
cat >>"$board/Makefile" <<'MAKE'
obj-y += qemu_arm64.o
CFLAGS_memsense_fdt.o += -Werror
CFLAGS_memsense_board.o += -Werror
CFLAGS_qemu_arm64.o += -Werror
MAKE
make=(make -C "$work/src" -s O="$work/out" CROSS_COMPILE="$cross")
mkdir "$work/result"
# build NAME FRAGMENT...: qemu_arm64_defconfig with the fragments merged,
# built in the one output directory (the second build remakes only what the
# change touches), kept in the result as NAME.bin and NAME.config.
build() {
  local name=$1
  shift
  uboot_configure "$work/out" qemu_arm64_defconfig "$@"
  uboot_make "$work/$name.log" "$name"
  # The library in the binary, not only in the tree.
  grep -q 'memsense_fdt_publish' <<<"$("${cross}nm" "$work/out/u-boot")" ||
    die "memsense_fdt_publish is not in the U-Boot $name that was built"
  cp "$work/out/u-boot.bin" "$work/result/$name.bin"
  cp "$work/out/.config" "$work/result/$name.config"
  cp "$work/$name.log" "$work/result/$name.log"
  echo "$name: $((SECONDS - start)) s from the start, make -j $jobs" >>"$work/result/build-time"
}
build u-boot "$here/memsense.config"
build u-boot-tight-pad "$here/memsense.config" "$here/tight-pad.config"

source_build_keep "$work/result" "$out"
echo "built u-boot $version for qemu_arm64 in $((SECONDS - start)) s with make -j $jobs" >&2
echo "$out/u-boot.bin"
