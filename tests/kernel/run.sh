#!/usr/bin/env bash
# Runs the arm64 build of memsense on Debian's own arm64 kernel under qemu
# (TCG), one boot per node in tests/kernel/scenarios.py, the node placed in
# the device tree as the boot firmware would. Every boot also runs the static
# arm64 build and the 32-bit armhf builds, dynamic and static (the kernel runs
# 32-bit Arm processes): the static ones inside a root that holds nothing but
# them. Builds the binaries, fetches the kernel and a static busybox (cached
# outside the work tree), assembles the guest, then boots and checks
# (boot_scenarios.py).
#
#   tests/kernel/run.sh [DRIVER]          env: MEMSENSE_KERNEL_CACHE
#
# DRIVER boots and checks, given boot_scenarios.py's arguments (the default;
# tests/kernel/boot_uboot.py boots through U-Boot).
set -euo pipefail
shopt -s inherit_errexit
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
driver=${1:-tests/kernel/boot_scenarios.py}
work=build-arm64/kernel-test
# The guest's binaries: dynamic ones in /usr/bin, static ones in /static.
dynamic=(arm64 armhf)
static=(arm64-static armhf-static)

if ! command -v dpkg >/dev/null 2>&1; then
  echo "run.sh: needs Debian's arm64 packages (dpkg, apt-get)" >&2
  exit 1
fi
as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi

# The same builds as make cross and make static; their packages make arm64
# and armhf known to dpkg.
scripts/deps.sh kernel
binaries=()
for arch in "${dynamic[@]}" "${static[@]}"; do
  scripts/cross.sh build "$arch"
  case $arch in arm64*) machine=AArch64 ;; armhf*) machine=ARM ;; esac
  if ! readelf -h "build-$arch/memsense" | grep -q "Machine: *$machine\$"; then
    echo "run.sh: build-$arch/memsense is not an $arch build; remove build-$arch and run again" >&2
    exit 1
  fi
  binaries+=("build-$arch/memsense")
done

if [ -n "${MEMSENSE_KERNEL_CACHE:-}" ]; then
  cache=$MEMSENSE_KERNEL_CACHE
elif [ -n "${XDG_CACHE_HOME:-}" ]; then
  cache=$XDG_CACHE_HOME/memsense-kernel
elif [ "$(id -u)" -eq 0 ]; then
  cache=/var/cache/memsense-kernel
else
  cache=$HOME/.cache/memsense-kernel
fi
mkdir -p "$cache"

apt_download=(apt-get -qq download)
# root's download would otherwise warn that the sandbox user cannot write here.
if [ "$(id -u)" -eq 0 ]; then apt_download+=(-o APT::Sandbox::User=root); fi

candidate() { apt-cache policy "$1" | sed -n 's/^ *Candidate: //p' | grep -vx '(none)' || true; }

# Lists fetched before the architecture was added lack its packages, even
# where deps.sh had nothing to install.
if [ -z "$(candidate busybox-static:arm64)" ]; then
  "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
fi

# fetched PACKAGE REGEX: prints the path of the file of the candidate version
# of arm64 PACKAGE whose path in the package matches REGEX (extended),
# downloading it only when not cached. The path is read from the package's
# own file list: files move between releases (busybox-static's from ./bin to
# ./usr/bin).
fetched() {
  local pkg=$1 regex=$2 version dir tmp files
  version=$(candidate "$pkg:arm64")
  if [ -z "$version" ]; then
    echo "run.sh: no arm64 package $pkg in the package lists" >&2
    return 1
  fi
  dir=$cache/${pkg}_${version//:/%}
  if [ ! -d "$dir" ]; then
    echo "Fetching $pkg $version (arm64) into $cache" >&2
    tmp=$(mktemp -d "$cache/.fetch.XXXXXX")
    mkdir "$tmp/keep"
    if ! fetch_into "$tmp" "$pkg" "$version" "$regex"; then
      echo "run.sh: no file matching $regex in $pkg $version (arm64) or the packages split from it" >&2
      rm -rf "$tmp"
      return 1
    fi
    # In place whole or not at all; a run at the same time may have won.
    mv -T "$tmp/keep" "$dir" 2>/dev/null || [ -d "$dir" ]
    rm -rf "$tmp"
  fi
  files=("$dir"/*)
  printf '%s\n' "${files[0]}"
}

# fetch_into TMP PACKAGE VERSION REGEX: extracts the file into TMP/keep from
# PACKAGE or, where it has none, from the packages it depends on at exactly
# its own version: the parts it was split into (sid's linux-image-* holds no
# image; its linux-binary-* has /usr/lib/modules/VERSION/vmlinuz).
fetch_into() {
  local tmp=$1 pkg=$2 version=$3 regex=$4 deb path part
  rm -rf "$tmp/deb"
  mkdir "$tmp/deb"
  (cd "$tmp/deb" && "${apt_download[@]}" "$pkg:arm64=$version") || return 1
  deb=$(printf '%s\n' "$tmp/deb"/*.deb)
  path=$(dpkg-deb -c "$deb" | awk -v re="$regex" '!found && $1 ~ /^-/ && $6 ~ re { print $6; found = 1 }')
  if [ -n "$path" ]; then
    dpkg-deb --fsys-tarfile "$deb" | tar -x -O "$path" >"$tmp/keep/${path##*/}"
    return 0
  fi
  for part in $(dpkg-deb -f "$deb" Depends | tr ',' '\n' |
    sed -n 's/^ *\([^ |:]*\)\(:[a-z0-9]*\)\{0,1\} *(= \([^)]*\)) *$/\1=\3/p'); do
    fetch_into "$tmp" "${part%%=*}" "${part#*=}" "$regex" && return 0
  done
  return 1
}

# linux-image-arm64 only names the current kernel package.
kernel_pkg=$(apt-cache depends linux-image-arm64:arm64 | sed -n 's/^ *Depends: \(linux-image-[^ :]*\).*/\1/p' | head -n 1)
if [ -z "$kernel_pkg" ]; then
  echo "run.sh: cannot tell Debian's current arm64 kernel package" >&2
  exit 1
fi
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
python3 -B -u "$driver" "$kernel" "$work/initramfs.cpio" "$work" "${binaries[@]}"
