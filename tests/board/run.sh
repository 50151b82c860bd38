#!/usr/bin/env bash
# A board booted with the packages: a Debian trixie root for ARCH with
# systemd, Debian's node_exporter and the packages of this tree installed by
# apt, written into a disk image and booted on Debian's arm64 kernel under
# qemu-system-aarch64 (TCG), with the node in the device tree as the boot
# firmware puts it. The armhf board is a 32-bit userland on the same kernel.
#
#   tests/board/run.sh [ARCH]               both boots, judged (boot.py)
#   tests/board/run.sh ARCH console [NODE]  one boot on this terminal
#                                           (NODE: complete or none)
#
# The root comes from deb/root.sh (cached by its package list), the
# kernel and busybox from tests/kernel/fetch.bash; the image is made again when
# the packages or the board's files change. Only the root's own maintainer
# scripts run under qemu-user: the initrd, the kernel modules and the image
# are made here, natively.
set -euo pipefail
shopt -s inherit_errexit
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
arch=${1:-arm64}
mode=${2:-test}
node=${3:-complete}
case $arch in arm64 | armhf) ;; *) echo "run.sh: ARCH is arm64 or armhf, not '$arch'" >&2; exit 2 ;; esac
case $mode in test | console) ;; *) echo "run.sh: the mode is test or console, not '$mode'" >&2; exit 2 ;; esac
work=$top/build-$arch/board

scripts/deps.sh board
# Its own packages: build-deb/ is deb-check's, and $work goes with an image
# made again.
deb/build.sh "$arch" "$top/build-deb-board" >/dev/null
debs=()
for deb in build-deb-board/"$arch"/*.deb; do
  case $deb in *-dbgsym_*) continue ;; esac
  debs+=("$deb")
done

# Debian's packages of a board (login for its console: the minimal root has
# none), and whatever ours depend on (first of any alternatives, without
# versions), so that apt finds every dependency in the root and the root
# changes when they do.
ours=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Package; done)
mapfile -t packages < <(
  {
    printf '%s\n' systemd-sysv udev dbus kmod login prometheus-node-exporter
    for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Depends; done |
      tr ',' '\n' | sed 's/|.*//; s/(.*//; s/:any//; s/[[:space:]]//g'
  } | grep -vxF -e '' -f <(printf '%s\n' "$ours") | LC_ALL=C sort -u
)
base=$(deb/root.sh tarball --arch "$arch" trixie "${packages[@]}")

# shellcheck source=tests/kernel/fetch.bash
. tests/kernel/fetch.bash
kernel_pkg=$(kernel_package)
kernel=$(fetched "$kernel_pkg" '/vmlinuz[^/]*$')
# Under /lib or /usr/lib, and in a part of its own where the package is split.
kmods=$(dirname "$(fetched "$kernel_pkg" '/lib/modules/[^/]+/modules\.order$')")
kver=${kmods##*/}
busybox=$(fetched busybox-static '/bin/busybox$')

# The modules that reach the root file system, for the initrd, and those a
# board of qemu's virt machine loads as its devices appear.
initrd_modules=(virtio_pci virtio_blk crc32c_generic ext4)
root_modules=("${initrd_modules[@]}" virtio_net virtio_console virtio_rng virtio_balloon autofs4 binfmt_misc)

key=$(
  {
    echo "$base $kernel_pkg $kver"
    sha256sum "${debs[@]}" tests/board/guest/* tests/board/initrd-init tests/board/run.sh | cut -d' ' -f1
  } | sha256sum | cut -d' ' -f1
)
if [ "$(cat "$work/image.key" 2>/dev/null)" != "$key" ] || [ ! -e "$work/board.img" ]; then
  start=$SECONDS
  rm -rf "$work"
  mkdir -p "$work/debs" "$work/initrd/lib/modules"
  cp "${debs[@]}" "$work/debs/"
  deb/root.sh enter --keep "$work/root" --ro-bind "$work/debs:/debs" \
    --ro-bind "$top/tests/board/guest:/guest" "$base" -- /bin/sh /guest/install >"$work/install.log" 2>&1 || {
    tail -n 30 "$work/install.log" >&2
    echo "run.sh: installing the packages in the board's root failed; the log is $work/install.log" >&2
    exit 1
  }
  rmdir "$work/root/debs" "$work/root/guest"
  # shellcheck disable=SC2086 # one package a word
  scripts/versions.sh --admindir "$work/root/var/lib/dpkg" systemd prometheus-node-exporter \
    $ours >"$work/versions"
  rm -rf "$work/debs"

  # Each module after those it needs, named by its path under the module
  # directory.
  declare -A module_path=() seen=()
  order=()
  while IFS= read -r path; do
    name=${path##*/}
    name=${name%.ko}
    module_path[${name//-/_}]=${path#"$kmods/"}
  done < <(find "$kmods/kernel" -name '*.ko')
  add_module() {
    local name=${1//-/_} dep
    [ -n "${seen[$name]:-}" ] && return
    seen[$name]=1
    if [ -z "${module_path[$name]:-}" ]; then
      echo "run.sh: no module $name in $kernel_pkg" >&2
      exit 1
    fi
    for dep in $(modinfo -F depends "$kmods/${module_path[$name]}" | tr ',' ' '); do
      add_module "$dep"
    done
    order+=("${module_path[$name]}")
  }
  for module in "${initrd_modules[@]}"; do add_module "$module"; done
  printf '%s\n' "${order[@]}" >"$work/initrd/modules"
  for module in "${root_modules[@]}"; do add_module "$module"; done
  modules=$work/root/usr/lib/modules/$kver
  mkdir -p "$modules"
  cp "$kmods"/modules.{builtin,builtin.modinfo,order} "$modules/"
  (cd "$kmods" && cp --parents "${order[@]}" "$modules/")
  depmod -b "$work/root" "$kver"

  install -D -m 755 "$busybox" "$work/initrd/bin/busybox"
  install -m 755 tests/board/initrd-init "$work/initrd/init"
  mkdir -p "$work/initrd"/{proc,sys,dev,root}
  while IFS= read -r module; do
    install -D -m 644 "$modules/$module" "$work/initrd/lib/modules/$module"
  done <"$work/initrd/modules"
  (cd "$work/initrd" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$work/initrd.cpio"

  # Room for the journal and the run's files beside what is installed.
  size=$(($(du -sm "$work/root" | cut -f1) * 5 / 4 + 256))
  mke2fs -q -t ext4 -L board -d "$work/root" "$work/board.img" "${size}M"
  rm -rf "$work/root" "$work/initrd"
  echo "$key" >"$work/image.key"
  echo "board image for $arch: ${size} MiB, made in $((SECONDS - start)) s"
fi

if [ -e "$work/versions" ]; then
  echo "the board's root ($arch, trixie) has:"
  sed 's/^/  /' "$work/versions"
fi
python3 -B -u tests/board/boot.py "$mode" "$node" "$arch" "$kernel" "$work/initrd.cpio" "$work/board.img" "$work"
