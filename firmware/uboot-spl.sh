#!/usr/bin/env bash
# Builds U-Boot for qemu-riscv64_spl_defconfig from a Debian release's own
# u-boot source package, with OpenSBI's fw_dynamic.bin from that release's
# opensbi package, as a board whose SPL trains the DRAM: SPL hands the facts
# to U-Boot proper in a bloblist record (contrib/u-boot/memsense_spl.c) and
# U-Boot proper publishes them in ft_board_setup()
# (contrib/u-boot/memsense_board.c), with contrib/firmware's library in
# both, as memsense.config sets them up. The test board's SPL side
# (tests/firmware/boards/qemu_riscv64_spl.c) takes its facts, or none, from
# a word the boot puts into memory, so that one build boots each scenario.
# Prints the folder of the build: u-boot-spl.bin (qemu's -bios), u-boot.itb
# (OpenSBI and U-Boot proper, loaded at 0x80200000), u-boot.config, version
# (U-Boot's own, which it writes into /chosen as u-boot,version), build.log.
#
# Cached as firmware/uboot.sh caches the arm64 build
# (firmware/source-build.bash), one cache per release, keyed by the source
# package's files, the opensbi package's version, the sums of the project's
# files that go in and the cross compiler's version.
#
#   firmware/uboot-spl.sh SUITE         SUITE: bookworm or trixie
#                                       env: MEMSENSE_UBOOT_SPL_<SUITE>_CACHE
#                                       (default: see scripts/cache-dir.sh),
#                                       MEMSENSE_UBOOT_JOBS (default JOBS, else 2)
#   firmware/uboot-spl.sh SUITE source  prints the unpacked source's directory
set -euo pipefail
shopt -s inherit_errexit
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
here=firmware/uboot-spl
jobs=${MEMSENSE_UBOOT_JOBS:-${JOBS:-2}}
cross=riscv64-linux-gnu-
die() { echo "uboot-spl.sh: $*" >&2; exit 1; }

suite=${1:-}
case $suite:${2:-} in bookworm: | trixie: | bookworm:source | trixie:source) ;; *) die "usage: uboot-spl.sh bookworm|trixie [source]" ;; esac
version=$(scripts/apt-source.sh version --suite "$suite" u-boot)
# shellcheck source=firmware/source-build.bash
. firmware/source-build.bash
source_build_cache "uboot-spl-$suite" u-boot "$version" --suite "$suite"

if [ "${2:-}" = source ]; then
  source_build_source
  echo "$source_dir/tree"
  exit 0
fi

command -v "${cross}gcc" >/dev/null || die "no ${cross}gcc (scripts/deps.sh uboot-spl)"
source_build_lock
opensbi=$(scripts/apt-source.sh deb-version --suite "$suite" opensbi:all)
files=(contrib/firmware/memsense_fdt.c contrib/firmware/memsense_fdt.h contrib/u-boot/memsense_board.c
  contrib/u-boot/memsense_board.h contrib/u-boot/memsense_spl.c tests/firmware/boards/facts.h
  tests/firmware/boards/qemu_riscv64_spl.c)
key=$(source_build_key "${cross}gcc" "${files[@]}" "$here/memsense.config" "$here/test.config" \
  firmware/uboot-spl.sh firmware/source-build.bash <<<"opensbi $opensbi")
out=$cache/u-boot-$version-$key
if [ -s "$out/u-boot-spl.bin" ] && [ -s "$out/u-boot.itb" ]; then
  echo "$out"
  exit 0
fi

work=$(mktemp -d "$cache/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
start=$SECONDS
scripts/apt-source.sh deb --suite "$suite" "opensbi:all=$opensbi" "$work/opensbi"
firmware=$work/opensbi/tree/usr/lib/riscv64-linux-gnu/opensbi/generic/fw_dynamic.bin
[ -s "$firmware" ] || die "no fw_dynamic.bin for riscv64 in opensbi $opensbi"
source_build_unpack "$work/src"
board=$work/src/board/emulation/qemu-riscv
[ -f "$board/Makefile" ] || die "no board/emulation/qemu-riscv in u-boot $version"
cp "${files[@]}" "$board/"
# The guide's lines (doc/firmware.md shows them as an excerpt of this file),
# then the test board's own: every file must build without a warning.
cat >>"$board/Makefile" <<'MAKE'

# memsense: SPL's record of the DRAM facts, published by U-Boot proper.
obj-y += memsense_fdt.o memsense_spl.o memsense_board.o
ccflags-y += -I$(srctree)/include/linux
MAKE
cat >>"$board/Makefile" <<'MAKE'
obj-y += qemu_riscv64_spl.o
CFLAGS_memsense_fdt.o += -Werror
CFLAGS_memsense_spl.o += -Werror
CFLAGS_memsense_board.o += -Werror
CFLAGS_qemu_riscv64_spl.o += -Werror
MAKE
make=(make -C "$work/src" -s O="$work/out" CROSS_COMPILE="$cross" OPENSBI="$firmware")
uboot_configure "$work/out" qemu-riscv64_spl_defconfig "$here/memsense.config" "$here/test.config"
uboot_make "$work/build.log" "for qemu-riscv64_spl"
# -Werror makes the files' own warnings errors; nor may the link warn of
# them (U-Boot 2023.01's own RWX segment warnings are its own).
if grep -E 'warning:.*(memsense|qemu_riscv64_spl)' "$work/build.log" >&2; then
  die "the U-Boot build warned of the board's files"
fi
# The record's two sides in the binaries, not only in the tree.
grep -q 'memsense_spl_record' <<<"$("${cross}nm" "$work/out/spl/u-boot-spl")" ||
  die "memsense_spl_record is not in the SPL that was built"
grep -q 'memsense_fdt_publish' <<<"$("${cross}nm" "$work/out/u-boot")" ||
  die "memsense_fdt_publish is not in the U-Boot proper that was built"
mkdir "$work/result"
cp "$work/out/spl/u-boot-spl.bin" "$work/out/u-boot.itb" "$work/build.log" "$work/result/"
cp "$work/out/.config" "$work/result/u-boot.config"
sed -n 's/^#define PLAIN_VERSION "\(.*\)"$/\1/p' "$work/out/include/generated/version_autogenerated.h" \
  >"$work/result/version"
[ -s "$work/result/version" ] || die "no PLAIN_VERSION in the build"
echo "u-boot $version, opensbi $opensbi: $((SECONDS - start)) s, make -j $jobs" >"$work/result/build-time"

source_build_keep "$work/result" "$out"
echo "built u-boot $version for qemu-riscv64_spl with opensbi $opensbi in $((SECONDS - start)) s with make -j $jobs" >&2
echo "$out"
