#!/usr/bin/env bash
# The one way the tests make and enter a fresh Debian root.
#
#   deb/root.sh tarball [--arch ARCH] [--foreign ARCH]... [--variant VARIANT] SUITE [PACKAGE...]
#       Prints the path of a tarball of a minimal root of SUITE for ARCH (the
#       host's by default), made by mmdebstrap from the archive apt uses here,
#       with the PACKAGEs in it; each --foreign ARCH is known to its dpkg, so
#       that a PACKAGE may be NAME:ARCH (a cross build's libraries). Cached
#       by suite, architectures, variant, package list and the date of the
#       archive's Release file: a changed archive or list makes a new one,
#       replacing the old.
#   deb/root.sh enter [--bind SRC:DST]... [--ro-bind SRC:DST]... [--keep DIR] TARBALL -- CMD...
#       Unpacks TARBALL into a new directory (DIR, which must not exist, with
#       --keep) and runs CMD as root inside it,
#       in private mount and PID namespaces after pivot_root, with /proc,
#       /sys, /dev, /dev/pts, /run and /tmp of its own and the host's network.
#       When CMD ends, also on failure or a signal, every process in the root
#       is ended, every mount is gone with the namespace and the directory is
#       removed (kept with --keep, as CMD left it). Exits with CMD's status.
#   deb/root.sh mirror
#       Prints the address of the Debian archive that the roots are made
#       from (MEMSENSE_MIRROR, else the one in apt's own sources, else
#       deb.debian.org), without a trailing slash.
#
# While a root is entered, dpkg in it does not sync what it writes and apt
# never starts a service in it (policy-rc.d; a root kept for booting keeps
# neither). apt in the root accepts a Release file past its Valid-Until when
# the archive's was already so when the root was made (a fixed copy of the
# archive keeps old files).
#
# env: MEMSENSE_ROOT_CACHE (the tarballs; default /var/cache/memsense-roots
# for root, else ~/.cache/memsense-roots), MEMSENSE_MIRROR (default: the
# Debian archive in apt's own sources, else deb.debian.org), TMPDIR.
set -euo pipefail
shopt -s inherit_errexit

die() {
  echo "root.sh: $*" >&2
  exit 1
}

if [ "$(id -u)" -ne 0 ] && [ "${1:-}" != mirror ]; then
  die "needs root: it makes namespaces, mounts and device nodes"
fi
deps=$(dirname "$0")/../scripts/deps.sh

cache_dir() {
  if [ -n "${MEMSENSE_ROOT_CACHE:-}" ]; then
    echo "$MEMSENSE_ROOT_CACHE"
  else
    echo /var/cache/memsense-roots
  fi
}

mirror() {
  if [ -n "${MEMSENSE_MIRROR:-}" ]; then
    echo "${MEMSENSE_MIRROR%/}"
    return
  fi
  local targets uri
  # shellcheck disable=SC2016 # apt's own format fields, not the shell's
  targets=$(apt-get indextargets --format '$(REPO_URI) $(LABEL)' 2>/dev/null || true)
  uri=$(awk '$2 == "Debian" { print $1; exit }' <<<"$targets")
  uri=${uri:-http://deb.debian.org/debian}
  echo "${uri%/}"
}

# The Release file of SUITE, fetched afresh into FILE.
fetch_release() {
  local url=$1/dists/$2/InRelease file=$3
  /usr/lib/apt/apt-helper -qq download-file "$url" "$file" >/dev/null 2>&1 ||
    die "cannot fetch $url"
}

field() { sed -n "/^$1: */{s///p;q}" "$2"; }

# Foreign roots run their maintainer scripts through qemu-user, which the
# kernel must start for foreign binaries by itself (binfmt_misc, with the F
# flag so that it works inside the root too).
foreign_setup() {
  local arch=$1 qemu conf name
  case $arch in
    arm64) qemu=aarch64 ;;
    armhf | armel) qemu=arm ;;
    *) qemu=$arch ;;
  esac
  "$deps" foreign-root
  if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  fi
  name=qemu-$qemu
  [ -e "/proc/sys/fs/binfmt_misc/$name" ] && return 0
  conf=/usr/lib/binfmt.d/$name.conf
  [ -f "$conf" ] || die "no $conf from qemu-user-static"
  # systemd-binfmt is not running in every container: register by hand.
  grep -v '^#' "$conf" >/proc/sys/fs/binfmt_misc/register ||
    [ -e "/proc/sys/fs/binfmt_misc/$name" ] || die "cannot register $name with binfmt_misc"
}

# qemu-aarch64's default processor authenticates pointers as the
# architecture's own algorithm does, slowly, and Debian's arm64 programs do
# so on every call: one without it runs the maintainer scripts three times
# as fast.
arm64_cpu() {
  if [ "$1" = arm64 ] && [ "$(dpkg --print-architecture)" != arm64 ]; then
    export QEMU_CPU=cortex-a57
  fi
}

cmd_tarball() {
  local arch variant=apt suite foreign=()
  arch=$(dpkg --print-architecture)
  while [ $# -gt 0 ]; do
    case $1 in
      --arch) arch=$2; shift 2 ;;
      --foreign) foreign+=("$2"); shift 2 ;;
      --variant) variant=$2; shift 2 ;;
      -*) die "tarball: unknown option $1" ;;
      *) break ;;
    esac
  done
  [ $# -ge 1 ] || die "tarball: which suite?"
  suite=$1
  shift
  local packages
  # mount: the root's own umount lets go of the host's root when entered.
  packages=$(printf '%s\n' mount "$@" | sed '/^$/d' | LC_ALL=C sort -u | paste -sd, -)

  local url cache release date valid key name tarball
  url=$(mirror)
  cache=$(cache_dir)
  mkdir -p "$cache"
  release=$(mktemp)
  fetch_release "$url" "$suite" "$release"
  date=$(field Date "$release")
  valid=$(field Valid-Until "$release")
  rm -f "$release"
  [ -n "$date" ] || die "no Date in the Release file of $suite at $url"
  # The root's own architecture first, as mmdebstrap takes them.
  local arches
  arches=$(printf '%s\n' "${foreign[@]}" | sed "/^$/d; /^$arch\$/d" | LC_ALL=C sort -u | paste -sd, -)
  arches=$arch${arches:+,$arches}
  key=$(printf '%s\n' "$url" "$suite" "$arches" "$variant" "$packages" "$date" | sha256sum | cut -c1-16)
  # Roots with other package lists are not stale, only older ones of this list.
  name=$suite-${arches//,/+}-$variant-$(printf '%s\n' "$url" "$packages" | sha256sum | cut -c1-8)
  tarball=$cache/$name-$key.tar
  if [ -s "$tarball" ]; then
    echo "$tarball"
    return
  fi

  if [ "$arch" != "$(dpkg --print-architecture)" ]; then foreign_setup "$arch"; fi
  arm64_cpu "$arch"
  "$deps" root
  local aptopts=() expired=false
  if [ -n "$valid" ] && [ "$(date -d "$valid" +%s)" -lt "$(date +%s)" ]; then
    expired=true
    aptopts=(--aptopt='Acquire::Check-Valid-Until "false"')
  fi
  exec 9>"$cache/.$name.lock"
  flock 9
  if [ ! -s "$tarball" ]; then
    echo "root.sh: making a $suite ${arches//,/+} root ($variant${packages:+, with $packages}) from $url" >&2
    local tmp=$cache/.new-$$-${tarball##*/}
    mmdebstrap --quiet --format=tar --architectures="$arches" --variant="$variant" \
      ${packages:+--include="$packages"} "${aptopts[@]}" \
      "$suite" "$tmp" "deb $url $suite main" >&2 || {
      rm -f "$tmp"
      die "mmdebstrap failed for $suite $arch"
    }
    mv -f "$tmp" "$tarball"
    # An older tarball of the same root is stale now.
    find "$cache" -maxdepth 1 -name "$name-*.tar" ! -name "${tarball##*/}" -delete
  fi
  exec 9>&-
  $expired && echo "root.sh: $suite's Release file is past its Valid-Until; apt in the root accepts it" >&2
  echo "$tarball"
}

# Runs inside the new namespaces, as their PID 1, before pivot_root. Stays
# PID 1 (CMD runs as its child), so that its end ends everything else there.
inside() {
  local dir=$1 binds=$2
  shift 2
  mount --make-rprivate /
  mount --bind "$dir" "$dir"
  mount -t proc proc "$dir/proc"
  mount --rbind /sys "$dir/sys"
  mount --make-rslave "$dir/sys"
  mount -t tmpfs -o mode=755,nosuid dev "$dir/dev"
  local node
  for node in null zero full random urandom tty; do
    : >"$dir/dev/$node"
    mount --bind "/dev/$node" "$dir/dev/$node"
  done
  mkdir -m 755 "$dir/dev/pts"
  mkdir -m 1777 "$dir/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$dir/dev/pts"
  ln -s pts/ptmx "$dir/dev/ptmx"
  ln -s /proc/self/fd "$dir/dev/fd"
  ln -s /proc/self/fd/0 "$dir/dev/stdin"
  ln -s /proc/self/fd/1 "$dir/dev/stdout"
  ln -s /proc/self/fd/2 "$dir/dev/stderr"
  mount -t tmpfs -o mode=755,nosuid,nodev run "$dir/run"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmp "$dir/tmp"
  local bind src dst ro
  while IFS= read -r bind; do
    [ -n "$bind" ] || continue
    ro=${bind%%:*} bind=${bind#*:}
    src=${bind%%:*} dst=${bind#*:}
    if [ -d "$src" ]; then
      mkdir -p "$dir$dst"
    else
      mkdir -p "$(dirname "$dir$dst")"
      : >"$dir$dst"
    fi
    mount --rbind "$src" "$dir$dst"
    if [ "$ro" = ro ]; then mount -o remount,bind,ro "$dir$dst"; fi
  done <<<"$binds"
  cp -L /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
  mkdir -p "$dir/.old-root"
  cd "$dir"
  pivot_root . .old-root
  cd /
  umount -l /.old-root
  rmdir /.old-root
  export HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  # The caller's scratch directory is not in the root: its own /tmp is.
  export TMPDIR=/tmp
  # A root has packages of its own to install, and a run of its own to log.
  unset MEMSENSE_DEPS_DONE CI_LOGS
  "$@" &
  local pid=$! status=0
  # Also ends when a signal arrives: the namespace goes with this shell.
  trap 'kill -TERM "$pid" 2>/dev/null' TERM INT HUP
  wait "$pid" || status=$?
  # A trapped signal returns from wait early; give the command its end.
  while kill -0 "$pid" 2>/dev/null; do wait "$pid" || status=$?; done
  exit "$status"
}

cmd_enter() {
  local binds="" keep=""
  while [ $# -gt 0 ]; do
    case $1 in
      --keep) keep=$2; shift 2 ;;
      --bind) binds+="rw:$2"$'\n'; shift 2 ;;
      --ro-bind) binds+="ro:$2"$'\n'; shift 2 ;;
      --) die "enter: which tarball?" ;;
      -*) die "enter: unknown option $1" ;;
      *) break ;;
    esac
  done
  if [ $# -lt 3 ] || [ "$2" != -- ]; then die "usage: root.sh enter [--bind SRC:DST]... TARBALL -- CMD..."; fi
  local tarball=$1
  shift 2
  [ -f "$tarball" ] || die "no tarball $tarball"
  local dir policy unsafe
  if [ -n "$keep" ]; then
    [ ! -e "$keep" ] || die "enter: $keep exists"
    mkdir -p "$keep"
    dir=$(cd "$keep" && pwd)
    policy=$dir/usr/sbin/policy-rc.d unsafe=$dir/etc/dpkg/dpkg.cfg.d/memsense-unsafe-io
    # shellcheck disable=SC2064
    trap "rm -f '$policy' '$unsafe'" EXIT
  else
    dir=$(mktemp -d "${TMPDIR:-/var/tmp}/memsense-root.XXXXXX")
    policy=$dir/usr/sbin/policy-rc.d unsafe=$dir/etc/dpkg/dpkg.cfg.d/memsense-unsafe-io
    # The mounts live in the namespace only, so removing is all that is left.
    # shellcheck disable=SC2064
    trap "rm -rf --one-file-system '$dir'" EXIT
  fi
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP
  tar -x -C "$dir" -f "$tarball" --numeric-owner
  [ ! -e "$policy" ] || die "enter: $tarball has a policy-rc.d of its own"
  if [ -e "$dir/usr/lib/ld-linux-aarch64.so.1" ] || [ -e "$dir/lib/ld-linux-aarch64.so.1" ]; then
    arm64_cpu arm64
  fi
  printf '#!/bin/sh\n# No service starts while the tests have this root entered.\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  # A root lives for one run: dpkg's syncs, a quarter of its time here, buy
  # nothing in it.
  echo force-unsafe-io >"$unsafe"
  local status=0
  unshare --mount --pid --fork --kill-child \
    bash -c "$(declare -f inside); inside \"\$@\"" inside "$dir" "$binds" "$@" || status=$?
  exit "$status"
}

[ $# -ge 1 ] || die "usage: root.sh tarball|enter|mirror ..."
verb=$1
shift
case $verb in
  tarball) cmd_tarball "$@" ;;
  enter) cmd_enter "$@" ;;
  mirror) [ $# -eq 0 ] || die "mirror takes no argument"; mirror ;;
  *) die "unknown verb $verb (tarball, enter or mirror)" ;;
esac
