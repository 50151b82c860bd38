#!/usr/bin/env bash
# Builds the Debian packages, for this machine or cross-built for the boards,
# from a scratch copy of the tree: dpkg-buildpackage writes obj-*/ and
# debian/memsense/ into its tree and the packages beside it, none of which
# belongs in the work tree.
#
#   deb/build.sh native|arm64|armhf|riscv64 [OUT_DIR]      OUT_DIR defaults to build-deb
#
# riscv64 builds where the archive has riscv64: Debian trixie and later.
#
# The packages and the build log land in OUT_DIR/TARGET/.
# The native build runs the test suite, as root or in a user namespace.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?usage: deb/build.sh native|arm64|armhf|riscv64 [OUT_DIR]}
out=$(realpath -m "${2:-$top/build-deb}")/$target

case $target in
  native)
    "$top/scripts/deps.sh" build test deb
    arch_args=()
    build_env=()
    ;;
  arm64)
    # A cross build cannot run the tests, so it builds with the nocheck
    # profile: some test tools (mandoc) are of no Multi-Arch kind that a
    # cross build could take from this machine.
    "$top/scripts/deps.sh" build deb deb-arm64
    arch_args=(-a arm64 -Pnocheck)
    build_env=(DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}")
    ;;
  armhf)
    # 32-bit Arm boards, cross-built the same way.
    "$top/scripts/deps.sh" build deb deb-armhf
    arch_args=(-a armhf -Pnocheck)
    build_env=(DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}")
    ;;
  riscv64)
    # RISC-V boards, the same way, from the archive's riscv64 packages.
    if ! "$top/scripts/deps.sh" --serves riscv64; then
      # shellcheck disable=SC1091 # the running system's, not ours
      echo "build.sh: $(. /etc/os-release && echo "$PRETTY_NAME")'s archive has no riscv64 packages to build against;" \
        "the riscv64 packages build on trixie or later (make test-release SUITE=trixie RUN='make deb-check')" >&2
      exit 1
    fi
    "$top/scripts/deps.sh" build deb deb-riscv64
    arch_args=(-a riscv64 -Pnocheck)
    build_env=(DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}")
    ;;
  *) echo "build.sh: unknown target '$target'" >&2; exit 2 ;;
esac

# debian/changelog has an entry per release; a snapshot's packages get one
# of their own on top, from the commit alone (its version and time), so
# that they sort above the release and stay the same bytes.
version=$("$top/release/version.sh")
release=$(sed -n '1{s/[[:space:]]//g;p;}' "$top/VERSION")
entry=$(dpkg-parsechangelog -l "$top/debian/changelog" -SVersion)
if [ "$entry" != "$release" ]; then
  echo "build.sh: debian/changelog's newest entry is $entry, VERSION says $release" >&2
  exit 1
fi
src=$out/memsense-$version
rm -rf "$out"
mkdir -p "$src"
"$top/scripts/copy-tree.sh" "$src"
if [ "$version" != "$release" ]; then
  if git -C "$top" rev-parse --git-dir >/dev/null 2>&1; then
    when=$(git -C "$top" log -1 --format=%cD HEAD)
  else
    when=$(dpkg-parsechangelog -l "$top/debian/changelog" -SDate)
  fi
  {
    printf 'memsense (%s) unstable; urgency=medium\n\n' "$version"
    printf '  * Snapshot of commit %s, after %s.\n\n' "${version##*.}" "$release"
    printf ' -- memsense developers <dev@memsense.invalid>  %s\n\n' "$when"
    cat "$top/debian/changelog"
  } >"$src/debian/changelog"
fi

# Variables that point the tests at another binary or launcher are for runs
# by hand; the package's tests must check what it packages.
start=$(date +%s)
if ! (cd "$src" && env -u MEMSENSE_TEST_BINARY -u MEMSENSE_TEST_LAUNCHER -u WITH_FW_NODE \
  "${build_env[@]}" dpkg-buildpackage "${arch_args[@]}" -us -uc -b) >"$out/build.log" 2>&1; then
  tail -n 60 "$out/build.log" >&2
  echo "build.sh: the $target package failed to build; the whole log is $out/build.log" >&2
  exit 1
fi
echo "built in $(($(date +%s) - start)) s:"
ls "$out"/*.deb
