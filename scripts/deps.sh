#!/usr/bin/env bash
# What a make target needs and the machine lacks, named or installed. With
# MEMSENSE_INSTALL_DEPS=yes (the README's make run and make test, and any
# target run with INSTALL_DEPS=yes) it installs the missing packages with
# apt-get, through sudo when not root; otherwise it names them, with the
# command that installs them, and fails. Elsewhere than Debian and Ubuntu it
# names them and stops.
#
#   scripts/deps.sh GROUP...     groups: build test bench lint cross-arm64 cross-armhf cross-s390x cross-riscv64 musl-amd64 musl-arm64 musl-armhf musl-riscv64 kernel kernel-riscv64 board uboot uboot-source uboot-build uboot-spl tfa-source tfa-build firmware fuzz fuzz-coverage binding dt-schema fleet fleet-scale bench-fleet alertmanager dist deb deb-arm64 deb-armhf deb-riscv64
#                                clang tidy shellcheck root foreign-root piuparts
#   scripts/deps.sh --list GROUP...  prints the groups' packages, one a line (for a root's list)
#   scripts/deps.sh --serves ARCH   status 0 when this machine's archive has ARCH's packages
set -euo pipefail

# riscv64 is a release architecture of Debian's from trixie (13) on; before,
# it was in the ports archive alone, and Debian's own apt-get has none.
serves() {
  [ "$1" = riscv64 ] || return 0
  # shellcheck disable=SC1091 # the running system's, not ours
  ! (. /etc/os-release && [ "${ID:-}" = debian ] && [ -n "${VERSION_ID:-}" ] &&
    [ "${VERSION_ID%%.*}" -lt 13 ])
}
if [ "${1:-}" = --serves ]; then
  [ $# -eq 2 ] || { echo "usage: scripts/deps.sh --serves ARCH" >&2; exit 2; }
  if serves "$2"; then exit 0; else exit 1; fi
fi

packages_of() {
  case "$1" in
    build) echo g++ cmake make pkgconf libjansson-dev ;;
    # libfdt-dev for the tests of contrib/firmware's library.
    test) echo libgtest-dev libfdt-dev strace valgrind python3 groff-base mandoc ;;
    bench) echo valgrind gcc ;;
    lint) echo clang-format ;;
    # The board's jansson comes from Debian's arm64 archive (multiarch).
    cross-arm64) echo g++-aarch64-linux-gnu qemu-user libjansson-dev:arm64 ;;
    # 32-bit Arm userlands; jansson from Debian's armhf archive (multiarch).
    cross-armhf) echo g++-arm-linux-gnueabihf qemu-user libjansson-dev:armhf ;;
    # RISC-V boards; riscv64 is in Debian's archive from trixie on
    # (toolchains/cross.sh builds it in a trixie root on an older release).
    cross-riscv64) echo g++-riscv64-linux-gnu qemu-user libjansson-dev:riscv64 ;;
    # No s390x jansson can be installed next to the host's newer libc6, so
    # toolchains/cross.sh unpacks it into the build tree instead.
    cross-s390x) echo g++-s390x-linux-gnu qemu-user ;;
    # The musl builds (toolchains/cross.sh ARCH-musl), on top of build and the
    # cross compilers: Debian's musl for each architecture, and dpkg-source,
    # which unpacks the jansson source they build (toolchains/musl-jansson.sh).
    musl-amd64) echo musl-dev:amd64 dpkg-dev ;;
    musl-arm64) echo musl-dev:arm64 dpkg-dev ;;
    musl-armhf) echo musl-dev:armhf dpkg-dev ;;
    musl-riscv64) echo musl-dev:riscv64 dpkg-dev ;;
    # Booting the arm64 build; toolchains/cross.sh installs what builds it.
    kernel) echo qemu-system-arm device-tree-compiler cpio python3 ;;
    # Booting the riscv64 builds on Debian's riscv64 kernel: qemu-system-riscv64
    # and its default firmware, OpenSBI.
    kernel-riscv64) echo qemu-system-misc device-tree-compiler cpio python3 ;;
    # The booted board: its initrd, modules and disk image are made here.
    board) echo qemu-system-arm device-tree-compiler cpio python3 kmod e2fsprogs prometheus ;;
    # The devicetree binding's test; dt-schema is a group of its own, as
    # some releases have it in their backports only (tests/binding/run.sh).
    binding) echo device-tree-compiler python3 ;;
    dt-schema) echo dt-schema ;;
    # The U-Boot script's boots (tests/firmware/boot_uboot.py), on top of kernel.
    uboot) echo u-boot-qemu u-boot-tools ;;
    # Debian's U-Boot source at the installed u-boot-qemu's version, unpacked
    # by dpkg-source (firmware/uboot.sh source), and bookworm's and trixie's
    # (firmware/uboot-spl.sh SUITE source), whose checkpatch reads the files.
    uboot-source) echo u-boot-qemu dpkg-dev xz-utils bzip2 perl ;;
    # Building it for qemu_arm64 (firmware/uboot.sh), on top of uboot-source:
    # its host tools want the TLS and UUID headers.
    uboot-build) echo gcc-aarch64-linux-gnu gcc make libc6-dev bison flex bc libssl-dev libgnutls28-dev uuid-dev ;;
    # Debian's TF-A source at the installed arm-trusted-firmware-tools'
    # version, unpacked by dpkg-source (firmware/tfa.sh source): its
    # .checkpatch.conf.
    tfa-source) echo arm-trusted-firmware-tools dpkg-dev xz-utils ;;
    # Building bookworm's and trixie's U-Boot source for qemu-riscv64_spl
    # (firmware/uboot-spl.sh), with their opensbi packages, and booting it
    # from a disk (tests/firmware/boot_spl.py), on top of kernel-riscv64:
    # 2025.01's binman wants pylibfdt (swig) and elftools.
    uboot-spl) echo gcc-riscv64-linux-gnu gcc make libc6-dev bison flex bc libssl-dev libgnutls28-dev uuid-dev swig python3-dev python3-setuptools python3-pyelftools dpkg-dev xz-utils e2fsprogs ;;
    # Building Debian's TF-A source for qemu (firmware/tfa.sh): dpkg-source
    # unpacks it, patch adds the call, the archive's fiptool makes the FIP.
    tfa-build) echo arm-trusted-firmware-tools gcc-aarch64-linux-gnu make patch dpkg-dev xz-utils ;;
    # contrib/firmware's library, hosted and freestanding (tests/firmware).
    firmware) echo gcc clang gcc-aarch64-linux-gnu gcc-arm-linux-gnueabihf libfdt-dev binutils ;;
    # Its fuzz target: clang's libFuzzer and sanitizer runtimes, and
    # dpkg-source, which unpacks the libfdt-dev's source it builds beside;
    # llvm reads the coverage of make fuzz.
    fuzz) echo clang libclang-rt-dev libfdt-dev dpkg-dev xz-utils ;;
    fuzz-coverage) echo llvm ;;
    # The release files: the source tar comes from git; python3 shows the
    # hardening in them.
    dist) echo git gzip python3 ;;
    fleet) echo ansible-core facter prometheus-node-exporter prometheus python3 ;;
    # A Prometheus server (promtool comes with it) over exporters each in
    # a board's namespace, entered with nsenter; systemd-analyze reads the
    # timer's schedule.
    fleet-scale) echo prometheus prometheus-node-exporter python3 util-linux systemd ;;
    # A Prometheus server and promtool, which backfills its history, over
    # boards simulated in Python (make bench-fleet).
    bench-fleet) echo prometheus python3 ;;
    # The same fleet with a real Alertmanager (amtool comes with it); the
    # test reads the example's YAML.
    alertmanager) echo prometheus prometheus-alertmanager prometheus-node-exporter python3 python3-yaml util-linux ;;
    # The sharded fleet and the pair add a locked door: openssl makes its CA
    # and certificate, python3-bcrypt the password's hash.
    fleet-shards) echo prometheus prometheus-alertmanager prometheus-node-exporter python3 python3-yaml python3-bcrypt openssl util-linux ;;
    # systemd for systemd-analyze, which checks the units offline;
    # devscripts for hardening-check.
    deb) echo build-essential debhelper dpkg-dev lintian bash-completion groff-base mandoc man-db systemd devscripts ;;
    deb-arm64) echo crossbuild-essential-arm64 libjansson-dev:arm64 pkgconf:arm64 ;;
    deb-armhf) echo crossbuild-essential-armhf libjansson-dev:armhf pkgconf:armhf ;;
    deb-riscv64) echo crossbuild-essential-riscv64 libjansson-dev:riscv64 pkgconf:riscv64 ;;
    # Clang's sanitizer runtimes are only a recommendation of clang's.
    clang) echo clang libclang-rt-dev ;;
    tidy) echo clang clang-tidy ;;
    shellcheck) echo shellcheck ;;
    # It makes its own chroots, from the tarballs of deb/root.sh.
    # dpkg-scanpackages for the repository of the release upgraded from.
    piuparts) echo piuparts dpkg-dev ;;
    # deb/root.sh: roots made by mmdebstrap, entered with unshare.
    root) echo mmdebstrap util-linux tar ;;
    # Foreign roots run maintainer scripts through qemu, which binfmt_misc starts.
    foreign-root) echo qemu-user-static arch-test ;;
    *) echo "deps.sh: unknown group '$1'" >&2; exit 2 ;;
  esac
}

list=false
if [ "${1:-}" = --list ]; then list=true; shift; fi
wanted=()
for group in "$@"; do
  # shellcheck disable=SC2207
  wanted+=($(packages_of "$group"))
done
if $list; then
  [ ${#wanted[@]} -eq 0 ] || printf '%s\n' "${wanted[@]}" | LC_ALL=C sort -u
  exit 0
fi

missing=()
for pkg in "${wanted[@]}"; do
  # One line for each architecture of it that dpkg knows.
  status=$(dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null || true)
  if ! grep -qx 'install ok installed' <<<"$status"; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
# Asking for them would add the architecture to dpkg for nothing.
for pkg in "${missing[@]}"; do
  case $pkg in *:*) arch=${pkg##*:} ;; *) continue ;; esac
  if ! serves "$arch"; then
    # shellcheck disable=SC1091 # the running system's, not ours
    echo "deps.sh: $pkg: $(. /etc/os-release && echo "$PRETTY_NAME")'s archive has no $arch packages" >&2
    exit 1
  fi
done
# .ci/run installs every group its stages declare before they start, so that
# no two stages use apt at once: what is still missing was not declared.
if [ -n "${MEMSENSE_DEPS_DONE:-}" ]; then
  echo "deps.sh: ${missing[*]} missing after .ci/run's install step: add the group to the stage's deps=" >&2
  exit 1
fi

if ! command -v apt-get >/dev/null 2>&1; then
  echo "Please install the equivalents of these Debian packages, then run make again:" >&2
  echo "  ${missing[*]}" >&2
  exit 1
fi
# Installing through sudo is the README's commands' promise, not every target's.
if [ "${MEMSENSE_INSTALL_DEPS:-}" != yes ]; then
  echo "These Debian packages are needed and not installed: ${missing[*]}" >&2
  echo "Install them (apt-get install --no-install-recommends ${missing[*]}), or run make again with INSTALL_DEPS=yes to have it install them." >&2
  exit 1
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "deps.sh: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi
# NAME:ARCH needs ARCH known to dpkg before the lists are fetched.
for pkg in "${missing[@]}"; do
  case $pkg in *:*) arch=${pkg##*:} ;; *) continue ;; esac
  if [ "$arch" != "$(dpkg --print-architecture)" ] &&
    ! grep -qx "$arch" <<<"$(dpkg --print-foreign-architectures)"; then
    "${as_root[@]}" dpkg --add-architecture "$arch"
  fi
done
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# Package lists may be missing on a fresh machine, or stale on an old one.
"${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
# These are tools for make targets: a package that ships a service (the
# node exporter does) must not start it.
"${as_root[@]}" "$(dirname "$0")/no-service-start.sh" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
