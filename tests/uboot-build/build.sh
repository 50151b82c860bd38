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
# version, so that no stale build passes for a fresh one. The source comes
# through apt-get with lists of its own (deb-src for the archive and suite
# that the installed u-boot-qemu came from): this machine's apt sources
# are left alone.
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

# Where that version came from: apt-cache policy lists its archives under
# its own line, "PRIORITY URI SUITE/COMPONENT ARCH Packages".
policy=$(apt-cache policy u-boot-qemu)
origins=$(awk -v v="$version" '
  /^ +(\*\*\* )?[^ ]+ [0-9]+$/ { mine = ($1 == v || ($1 == "***" && $2 == v)); next }
  mine && $2 ~ /^[a-z]+:/ && $3 ~ /\// { split($3, s, "/"); print "deb-src " $2 " " s[1] " " s[2] }
' <<<"$policy" | sort -u)
# A fresh root whose lists are gone knows the version from dpkg alone: then
# the archives that apt is set up with, from the index files it would fetch.
lenient=
if [ -z "$origins" ]; then
  origins=$(apt-get update --print-uris 2>/dev/null |
    sed -n "s|^'\([^']*\)/dists/\([^/']*\)/\([^/']*\)/binary-[^/']*/Packages[^']*'.*|deb-src \1 \2 \3|p" |
    sort -u)
  lenient=1
fi
[ -n "$origins" ] || die "u-boot-qemu $version comes from no archive that apt knows: no source to build"

apt=$(mktemp -d "$cache/.apt.XXXXXX")
trap 'rm -rf "$apt"' EXIT
mkdir -p "$apt/parts" "$apt/lists/partial" "$apt/cache/archives/partial"
echo "$origins" >"$apt/sources.list"
aptopts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/parts"
  -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "APT::Sandbox::User=$(id -un)"
  -o Acquire::Check-Valid-Until=false -o DPkg::Lock::Timeout=600)
# Among all the archives, some may have no sources: the version is looked
# for in those that have.
apt-get "${aptopts[@]}" -qq update || [ -n "$lenient" ]
uris=$(apt-get "${aptopts[@]}" source --print-uris "u-boot=$version" 2>/dev/null) ||
  die "no u-boot $version source in: $origins"
# 'URI' FILE SIZE HASH, one line per file of the source package.
sources=$(grep "^'" <<<"$uris" | awk '{ print $2, $3, $4 }' | sort)
[ -n "$sources" ] || die "apt-get gave no files of the u-boot $version source"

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
trap 'rm -rf "$apt" "$work"' EXIT
start=$SECONDS
(cd "$work" && apt-get "${aptopts[@]}" -qq source --download-only "u-boot=$version" >/dev/null)
# Each file as the archive's signed lists give it; then unpacked with
# Debian's patches, as Debian builds it.
while read -r file _ hash; do
  [ "${hash%%:*}" = SHA256 ] || die "apt-get gave no SHA256 sum of $file"
  sha256sum --quiet -c <<<"${hash#SHA256:}  $work/$file" || die "$file is not the archive's"
done <<<"$sources"
dsc=$(find "$work" -maxdepth 1 -name 'u-boot_*.dsc')
dpkg-source -q --no-check -x "$dsc" "$work/src" >/dev/null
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
# Only the current build is kept.
find "$cache" -maxdepth 1 -name 'u-boot-*' ! -name "${out##*/}" -exec rm -rf {} +
echo "built u-boot $version for qemu_arm64 in $((SECONDS - start)) s with make -j $jobs" >&2
echo "$out/u-boot.bin"
