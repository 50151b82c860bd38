#!/usr/bin/env bash
# The package build in a plain chroot, as several Debian builders give one:
# its / is a directory, not a mount point, on a host whose mounts are shared
# (as systemd makes them). The host here is itself a fresh root entered with
# deb/root.sh, so that nothing reaches this machine; the chroot is the
# same release unpacked into a directory of it.
#
# Twice: with /proc and /sys mounted in the chroot (sbuild, schroot), where
# the whole suite must run, nothing skipped (CI=true), and no mount made by a
# test may show outside; then with /sys not mounted, where with-fw-node has
# no mount to make private: the tests that need a node skip with the reason
# and the rest pass.
#
#   deb/plain-chroot.sh [SUITE]      SUITE: bookworm (default), trixie, forky, sid
set -euo pipefail
shopt -s inherit_errexit
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
suite=${1:-bookworm}

# debian/control's Build-Depends, as names apt installs.
build_deps=$(sed -n '/^Build-Depends:/,/^[A-Z]/p' debian/control | sed '1d;$d' |
  sed 's/^ *//; s/[ ,].*$//; s/:native$//; s/:any$//; s/^debhelper-compat$/debhelper/')
# shellcheck disable=SC2086 # one package a word
tarball=$(deb/root.sh tarball "$suite" build-essential $build_deps)
tree=$(mktemp -d "${TMPDIR:-/tmp}/memsense-tree.XXXXXX")
trap 'rm -rf "$tree"' EXIT
scripts/copy-tree.sh "$tree/memsense"

# shellcheck disable=SC2016 # expanded in the root
deb/root.sh enter --ro-bind "$tree/memsense:/src" --ro-bind "$(dirname "$tarball"):/roots" \
  "$tarball" -- env tarball="/roots/${tarball##*/}" bash -c '
  set -euo pipefail
  mount --make-rshared /
  c=/var/tmp/chroot
  mkdir "$c"
  tar -x -C "$c" -f "$tarball" --numeric-owner
  mountpoint -q "$c" && { echo "FAIL: the chroot is a mount point"; exit 1; }
  cp -a /src "$c/build"
  mount -t proc proc "$c/proc"
  mount -t sysfs sysfs "$c/sys"
  mount --rbind /dev "$c/dev"
  build() {
    chroot "$c" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"
  }
  echo "== the package build in a plain chroot of $(. "$c/etc/os-release" && echo "$PRETTY_NAME"), /proc and /sys mounted"
  build /build/scripts/versions.sh dpkg-buildpackage dh cmake g++ libgtest-dev valgrind
  start=$SECONDS
  if ! build CI=true sh -c "cd /build && dpkg-buildpackage -b -us -uc" >/var/tmp/build.log 2>&1; then
    tail -n 80 /var/tmp/build.log
    echo "FAIL: the package build in the chroot"
    exit 1
  fi
  grep -E "tests passed|tests failed" /var/tmp/build.log
  ! grep -E "\(Skipped\)|Not Run" /var/tmp/build.log ||
    { echo "FAIL: tests skipped although they can run here"; exit 1; }
  mounts=$(findmnt -rn -o TARGET,SOURCE)
  leaked=$(grep -E "fixture|/zavareru" <<<"$mounts" || true)
  [ -z "$leaked" ] || { echo "FAIL: mounts of the tests show outside: $leaked"; exit 1; }
  echo "ok: built with the whole suite run in $((SECONDS - start)) s; no test mount outside"

  echo "== the same suite with /sys not mounted in the chroot"
  umount "$c/sys"
  obj=$(cd "$c/build" && echo obj-*)
  out=$(build sh -c "cd /build/$obj && ctest --output-on-failure" 2>&1) || {
    echo "$out" | tail -n 60
    echo "FAIL: the suite fails in a chroot without /sys"
    exit 1
  }
  echo "$out" | grep -E "tests passed"
  reason=$(grep -m1 "SKIP: no fixture node" "$c/build/$obj/Testing/Temporary/LastTest.log" || true)
  [ -n "$reason" ] || { echo "FAIL: no test said why it skipped"; exit 1; }
  echo "ok: the tests that need a node skip, saying: ${reason#*SKIP: }"
  umount -R "$c/dev"
  umount "$c/proc"
  '
