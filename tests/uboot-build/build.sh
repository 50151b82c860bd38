#!/usr/bin/env bash
# Builds Debian's own U-Boot for qemu_arm64 from the archive's u-boot source
# package, at the version of the installed u-boot-qemu (the one make
# test-uboot boots), with contrib/firmware's library compiled into the board
# code: memsense_board.c, called through ft_board_setup() as
# memsense.config turns CONFIG_OF_BOARD_SETUP on. Only files are added to
# board/emulation/qemu-arm; U-Boot's own libfdt is left as it is. Prints the
# path of the u-boot.bin made.
#
# The build is cached under the version, the source package's checksums,
# the sums of the project's files that go into it and the cross compiler's
# version, so that no stale build passes for a fresh one. The source is
# the archive's, from where the installed u-boot-qemu came
# (scripts/apt-source.sh).
#
#   tests/uboot-build/build.sh     env: MEMSENSE_UBOOT_CACHE (default: see
#                                  scripts/cache-dir.sh), MEMSENSE_UBOOT_JOBS
#                                  (default JOBS, else 2)
set -euo pipefail
shopt -s inherit_errexit
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
here=tests/uboot-build
jobs=${MEMSENSE_UBOOT_JOBS:-${JOBS:-2}}
cross=aarch64-linux-gnu-
die() { echo "build.sh: $*" >&2; exit 1; }

cache=$(scripts/cache-dir.sh uboot)
# One build at a time; a second caller waits and then finds it made.
exec 9>"$cache/.lock"
flock 9

version=$(dpkg-query -W -f='${Version}' u-boot-qemu 2>/dev/null) ||
  die "u-boot-qemu is not installed (scripts/deps.sh uboot)"

# The source package's files, from the archives the installed version came
# from (scripts/apt-source.sh).
sources=$(scripts/apt-source.sh uris --origin u-boot-qemu "u-boot=$version")

inputs=(contrib/firmware/memsense_fdt.c contrib/firmware/memsense_fdt.h
  "$here/memsense_board.c" "$here/memsense.config" "$here/build.sh")
# Read whole: head leaving early could end the compiler with SIGPIPE.
compiler=$("${cross}gcc" --version)
key=$({
  echo "$version"
  echo "$sources"
  sha256sum "${inputs[@]}"
  echo "${compiler%%$'\n'*}"
} | sha256sum | cut -c1-16)
out=$cache/u-boot-$version-$key
if [ -s "$out/u-boot.bin" ]; then
  echo "$out/u-boot.bin"
  exit 0
fi

work=$(mktemp -d "$cache/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
start=$SECONDS
# The unpacked source is kept as it came, for other uses of it (U-Boot's
# checkpatch); the build adds the board's files to a copy.
source_dir=$cache/source/u-boot_${version//:/%}
scripts/apt-source.sh unpack --origin u-boot-qemu "u-boot=$version" "$source_dir"
cp -a "$source_dir/tree" "$work/src"
board=$work/src/board/emulation/qemu-arm
[ -f "$board/Makefile" ] || die "no board/emulation/qemu-arm in u-boot $version"
cp contrib/firmware/memsense_fdt.c contrib/firmware/memsense_fdt.h "$here/memsense_board.c" "$board/"
cat >>"$board/Makefile" <<'MAKE'

# memsense: the DRAM facts published in ft_board_setup(). U-Boot has its
# libfdt.h in include/linux; the library includes it as <libfdt.h>.
obj-y += memsense_fdt.o memsense_board.o
CFLAGS_memsense_fdt.o += -I$(srctree)/include/linux -Werror
CFLAGS_memsense_board.o += -I$(srctree)/include/linux -Werror
MAKE
make=(make -C "$work/src" -s O="$work/out" CROSS_COMPILE="$cross")
"${make[@]}" qemu_arm64_defconfig >/dev/null
cat "$here/memsense.config" >>"$work/out/.config"
# Debian's build names its revision here; this one says whose it is.
sed -i 's/^CONFIG_LOCALVERSION=.*/CONFIG_LOCALVERSION="+memsense"/' "$work/out/.config"
# (Kconfig says that the fragment overrides the default: it is meant to.)
"${make[@]}" olddefconfig >/dev/null 2>&1
grep -qx 'CONFIG_OF_BOARD_SETUP=y' "$work/out/.config" || die "CONFIG_OF_BOARD_SETUP did not stay on"
if ! "${make[@]}" -j "$jobs" >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log" >&2
  die "the U-Boot build failed"
fi
# The library in the binary, not only in the tree.
grep -q 'memsense_fdt_publish' <<<"$("${cross}nm" "$work/out/u-boot")" ||
  die "memsense_fdt_publish is not in the U-Boot that was built"

mkdir "$work/result"
cp "$work/out/u-boot.bin" "$work/out/.config" "$work/build.log" "$work/result/"
echo "$((SECONDS - start)) s, make -j $jobs" >"$work/result/build-time"
rm -rf "$out"
mv "$work/result" "$out"
# Only the current build is kept, and the current version's source.
find "$cache" -maxdepth 1 -name 'u-boot-*' ! -name "${out##*/}" -exec rm -rf {} +
find "$cache/source" -mindepth 1 -maxdepth 1 ! -name "${source_dir##*/}" -exec rm -rf {} +
echo "built u-boot $version for qemu_arm64 in $((SECONDS - start)) s with make -j $jobs" >&2
echo "$out/u-boot.bin"
