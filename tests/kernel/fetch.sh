# shellcheck shell=bash
# Debian's arm64 packages for the boots, cached outside the work tree:
# sourced by tests/kernel/run.sh and tests/board/run.sh.
#
#   fetched PACKAGE     prints the directory holding the candidate version of
#                       arm64 PACKAGE unpacked, downloading it when not cached
#   kernel_package      prints the name of Debian's current arm64 kernel package
#
# env: MEMSENSE_KERNEL_CACHE (default $XDG_CACHE_HOME/memsense-kernel,
# /var/cache/memsense-kernel for root, else ~/.cache/memsense-kernel)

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
  if [ "$(id -u)" -ne 0 ]; then sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  else apt-get -o DPkg::Lock::Timeout=600 update -qq; fi
fi

fetched() {
  local pkg=$1 version dir tmp
  version=$(candidate "$pkg:arm64")
  if [ -z "$version" ]; then
    echo "fetch.sh: no arm64 package $pkg in the package lists" >&2
    return 1
  fi
  dir=$cache/unpacked/${pkg}_${version//:/%}
  if [ ! -d "$dir" ]; then
    echo "Fetching $pkg $version (arm64) into $cache" >&2
    mkdir -p "$cache/unpacked"
    tmp=$(mktemp -d "$cache/.fetch.XXXXXX")
    (cd "$tmp" && "${apt_download[@]}" "$pkg:arm64=$version")
    dpkg-deb -x "$tmp"/*.deb "$tmp/x"
    # In place whole or not at all; a run at the same time may have won.
    mv -T "$tmp/x" "$dir" 2>/dev/null || [ -d "$dir" ]
    rm -rf "$tmp"
  fi
  printf '%s\n' "$dir"
}

# linux-image-arm64 only names the current kernel package.
kernel_package() {
  local pkg
  pkg=$(apt-cache depends linux-image-arm64:arm64 | sed -n 's/^ *Depends: \(linux-image-[^ :]*\).*/\1/p' | head -n 1)
  if [ -z "$pkg" ]; then
    echo "fetch.sh: cannot tell Debian's current arm64 kernel package" >&2
    return 1
  fi
  printf '%s\n' "$pkg"
}
