#!/usr/bin/env bash
# Builds contrib/firmware's library as firmware does: with gcc and clang,
# warnings as errors, against Debian's libfdt headers in a hosted build and
# in a freestanding one with tests/firmware/libfdt_env.h, and freestanding
# with the arm64 and armhf cross compilers; in every object nm may find no
# undefined symbol but libfdt's and memcpy, memset, memmove, strlen and
# memcmp. (The sanitizer builds of the suite, make sanitize and make
# sanitize-clang, run its tests under ASan and UBSan.) Then U-Boot's own
# scripts/checkpatch.pl of bookworm's and of trixie's U-Boot, from the
# source that firmware/uboot-spl.sh unpacks, over the library, contrib/u-boot's
# hook and SPL handoff and the test boards' files: nothing may it report but
# its preference for u32 and u64, as the firmware guide says why. TF-A has
# no checkpatch of its own, only a .checkpatch.conf for the kernel's: the
# same checkpatch.pl, run in the TF-A source that firmware/tfa.sh unpacks,
# so with TF-A's options, over contrib/tf-a's BL2 files, its patch (less the
# sign-off, the author's to add) and the test platform's file.
#
#   tests/firmware/library.sh
set -euo pipefail
shopt -s inherit_errexit
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
src=contrib/firmware/memsense_fdt.c
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# The headers a firmware tree has: libfdt's own two (Debian's, whose
# warnings are not ours), and an environment of its own for them.
mkdir "$out/libfdt"
cp /usr/include/libfdt.h /usr/include/fdt.h "$out/libfdt/"

warnings=(-std=c99 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wcast-qual
  -Wstrict-prototypes -Wmissing-prototypes -Wundef -Werror)
failed=0
# build NAME CC ALLOWED FLAGS...: ALLOWED, a pattern, the more symbols that
# a build may leave undefined.
build() {
  local name=$1 cc=$2 allowed=$3 undefined extra
  shift 3
  if ! command -v "$cc" >/dev/null; then
    echo "FAIL  $name: no $cc (scripts/deps.sh firmware)"
    failed=1
    return
  fi
  if ! "$cc" "${warnings[@]}" "$@" -c "$src" -o "$out/$name.o" 2>"$out/$name.log"; then
    echo "FAIL  $name: $cc ${*}"
    sed 's/^/      /' "$out/$name.log"
    failed=1
    return
  fi
  undefined=$(nm -u "$out/$name.o" | awk '{print $2}')
  extra=$(grep -vxE "fdt_[a-z0-9_]+|memcpy|memset|memmove|strlen|memcmp$allowed" <<<"$undefined" || true)
  if [ -n "$extra" ]; then
    echo "FAIL  $name: needs more than libfdt and the five string functions: $(echo "$extra" | tr '\n' ' ')"
    failed=1
    return
  fi
  echo "ok    $name: $("$cc" -dumpversion), $(wc -w <<<"$undefined") undefined symbols; besides libfdt's: $(echo "$undefined" | grep -v '^fdt_' | tr '\n' ' ')"
}

# Without the C library's headers: the compiler's own, and the include
# directory above.
freestanding() {
  local cc=$1
  echo -ffreestanding -nostdinc -isystem "$("$cc" -print-file-name=include)" -I tests/firmware \
    -isystem "$out/libfdt"
}

# shellcheck disable=SC2046 # one flag a word
{
  build gcc-hosted gcc '' -O2
  # Hosted, clang makes a memcmp whose result is only compared with 0 a
  # call of the C library's bcmp; freestanding, as firmware builds, not.
  build clang-hosted clang '|bcmp' -O2
  build gcc-freestanding gcc '' -O2 $(freestanding gcc)
  build clang-freestanding clang '' -O2 $(freestanding clang)
  build arm64-freestanding aarch64-linux-gnu-gcc '' -Os -mgeneral-regs-only $(freestanding aarch64-linux-gnu-gcc)
  build armhf-freestanding arm-linux-gnueabihf-gcc '' -Os -mthumb $(freestanding arm-linux-gnueabihf-gcc)
  build arm64-clang-freestanding clang '' --target=aarch64-linux-gnu -Os -mgeneral-regs-only $(freestanding clang)
}

# Run in the tree, whose .checkpatch.conf is U-Boot's own options: the
# U-Boot of bookworm (2023.01) and of trixie (2025.01), the two the archive
# has, the source that firmware/uboot-spl.sh builds.
checked=(contrib/firmware/memsense_fdt.h contrib/firmware/memsense_fdt.c contrib/u-boot/memsense_board.h
  contrib/u-boot/memsense_board.c contrib/u-boot/memsense_spl.c tests/firmware/boards/facts.h
  tests/firmware/boards/qemu_arm64.c tests/firmware/boards/qemu_riscv64_spl.c)
for suite in bookworm trixie; do
  if ! tree=$(firmware/uboot-spl.sh "$suite" source); then
    echo "FAIL  checkpatch: no U-Boot source of $suite (scripts/deps.sh firmware uboot-source)"
    failed=1
  elif ! (cd "$tree" && ./scripts/checkpatch.pl -q --show-types --ignore PREFER_KERNEL_TYPES \
    -f "${checked[@]/#/$top/}") >"$out/checkpatch.log" 2>&1; then
    echo "FAIL  checkpatch: $suite's U-Boot scripts/checkpatch.pl reports:"
    sed "s|$top/||; s/^/      /" "$out/checkpatch.log"
    failed=1
  else
    source_dir=${tree%/tree}
    echo "ok    checkpatch: U-Boot ${source_dir##*/u-boot_}'s ($suite), --ignore PREFER_KERNEL_TYPES: ${checked[*]}"
  fi
done

# In TF-A's tree, whose .checkpatch.conf is TF-A's options.
bl2=(contrib/tf-a/memsense_bl2.h contrib/tf-a/memsense_bl2.c tests/firmware/boards/tfa_qemu.c)
patch=contrib/tf-a/qemu_bl2_setup.patch
if [ ! -x "${tree:-}/scripts/checkpatch.pl" ]; then
  echo "FAIL  checkpatch for TF-A: no U-Boot source, whose checkpatch.pl it runs"
  failed=1
elif ! tfa=$(firmware/tfa.sh source); then
  echo "FAIL  checkpatch for TF-A: no TF-A source (scripts/deps.sh tfa-build)"
  failed=1
elif ! (cd "$tfa" && "$tree/scripts/checkpatch.pl" --show-types -f "${bl2[@]/#/$top/}" &&
  "$tree/scripts/checkpatch.pl" --show-types --ignore MISSING_SIGN_OFF "$top/$patch") \
  >"$out/checkpatch-tfa.log" 2>&1; then
  echo "FAIL  checkpatch for TF-A: U-Boot's scripts/checkpatch.pl with TF-A's options reports:"
  sed "s|$top/||; s/^/      /" "$out/checkpatch-tfa.log"
  failed=1
else
  tfa_dir=${tfa%/tree}
  echo "ok    checkpatch for TF-A: U-Boot's, with TF-A ${tfa_dir##*/arm-trusted-firmware_}'s .checkpatch.conf: ${bl2[*]} $patch"
fi
exit "$failed"
