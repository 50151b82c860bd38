# shellcheck shell=bash
# Debian's packages for the boots, cached outside the work tree: sourced by
# tests/kernel/run.sh and tests/board/run.sh, for arm64, or for the
# architecture in fetch_arch when it is set before (riscv64: the RISC-V
# boots).
#
#   unpacked PACKAGE        prints the directory of PACKAGE (of fetch_arch)
#                           unpacked whole, with the parts it was split into
#   fetched PACKAGE REGEX   prints the path of one file in it
#   kernel_package          prints the name of Debian's current kernel package
#                           of fetch_arch
#
# riscv64 is in Debian's archive from trixie on: where this machine's apt has
# no riscv64 (bookworm's archive has none), its packages are trixie's,
# fetched and checked against the signed lists by scripts/apt-source.sh,
# whose apt state is its own, so that dpkg never learns the architecture.
#
# env: MEMSENSE_KERNEL_CACHE (default $XDG_CACHE_HOME/memsense-kernel,
# /var/cache/memsense-kernel for root, else ~/.cache/memsense-kernel)

fetch_arch=${fetch_arch:-arm64}
cache=$("$(dirname "${BASH_SOURCE[0]}")/../../scripts/cache-dir.sh" kernel)
# arm64's where they always were; another architecture's beside them.
unpacked_dir=$cache/unpacked
[ "$fetch_arch" = arm64 ] || unpacked_dir=$cache/unpacked-$fetch_arch

apt_source=$(dirname "${BASH_SOURCE[0]}")/../../scripts/apt-source.sh
fetch_suite=
apt_download=(apt-get -qq download)
# root's download would otherwise warn that the sandbox user cannot write here.
if [ "$(id -u)" -eq 0 ]; then apt_download+=(-o APT::Sandbox::User=root); fi

# apt's candidate version of PACKAGE (of fetch_arch), empty when it has none.
candidate() {
  local policy
  if [ -n "$fetch_suite" ]; then
    "$apt_source" deb-version --suite "$fetch_suite" "$1:$fetch_arch" 2>/dev/null || true
    return 0
  fi
  policy=$(apt-cache policy "$1:$fetch_arch") || return 1
  sed -n '/^ *Candidate: (none)$/d; s/^ *Candidate: //p' <<<"$policy"
}

# download PACKAGE VERSION DIR: PACKAGE's .deb (of fetch_arch) into DIR.
download() {
  if [ -n "$fetch_suite" ]; then
    "$apt_source" deb --suite "$fetch_suite" "$1:$fetch_arch=$2" "$3/fetched" >/dev/null &&
      mv "$3"/fetched/*.deb "$3/" && rm -rf "$3/fetched"
  else
    (cd "$3" && "${apt_download[@]}" "$1:$fetch_arch=$2")
  fi
}

if [ "$fetch_arch" != "$(dpkg --print-architecture)" ] &&
  ! grep -qx "$fetch_arch" <<<"$(dpkg --print-foreign-architectures)"; then
  fetch_suite=trixie
# Lists fetched before the architecture was added lack its packages, even
# where deps.sh had nothing to install.
elif [ -z "$(candidate busybox-static)" ]; then
  if [ "$(id -u)" -ne 0 ]; then sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  else apt-get -o DPkg::Lock::Timeout=600 update -qq; fi
fi

# unpacked PACKAGE: prints the directory that holds the candidate version of
# PACKAGE (of fetch_arch) unpacked whole, together with the packages it depends on at
# exactly its own version: the parts it was split into (sid's linux-image-*
# holds neither the image nor the modules; its linux-binary-* has them under
# /usr/lib/modules/VERSION). Downloads only when not cached, and names the
# version on stderr every time, for the log.
unpacked() {
  local pkg=$1 version dir tmp
  version=$(candidate "$pkg")
  if [ -z "$version" ]; then
    echo "fetch.bash: no $fetch_arch package $pkg in the package lists" >&2
    return 1
  fi
  dir=$unpacked_dir/${pkg}_${version//:/%}
  if [ ! -d "$dir" ]; then
    echo "Fetching $pkg $version ($fetch_arch) into $cache" >&2
    mkdir -p "$unpacked_dir"
    tmp=$(mktemp -d "$cache/.fetch.XXXXXX")
    mkdir "$tmp/x" "$tmp/seen"
    if ! unpack_into "$tmp" "$pkg" "$version"; then
      echo "fetch.bash: cannot fetch and unpack $pkg $version ($fetch_arch)" >&2
      rm -rf "$tmp"
      return 1
    fi
    # The parts, for the log.
    sed '1d' "$tmp/unpacked" >"$dir.parts"
    # In place whole or not at all; a run at the same time may have won.
    mv -T "$tmp/x" "$dir" 2>/dev/null || [ -d "$dir" ]
    rm -rf "$tmp"
  fi
  local parts
  parts=$(cat "$dir.parts" 2>/dev/null || true)
  echo "$pkg ($fetch_arch, fetched): $version${parts:+, with ${parts//$'\n'/, }}" >&2
  printf '%s\n' "$dir"
}

# unpack_into TMP PACKAGE VERSION: unpacks PACKAGE at VERSION into TMP/x,
# then each package it depends on at exactly its own version, the same way.
unpack_into() {
  local tmp=$1 pkg=$2 version=$3 deb parts part
  [ ! -e "$tmp/seen/$pkg" ] || return 0
  : >"$tmp/seen/$pkg"
  echo "$pkg $version" >>"$tmp/unpacked"
  rm -rf "$tmp/deb"
  mkdir "$tmp/deb"
  download "$pkg" "$version" "$tmp/deb" || return 1
  deb=$(printf '%s\n' "$tmp/deb"/*.deb)
  dpkg-deb -x "$deb" "$tmp/x" || return 1
  parts=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' |
    sed -n 's/^ *\([^ |:]*\)\(:[a-z0-9]*\)\{0,1\} *(= \([^)]*\)) *$/\1=\3/p') || return 1
  for part in $parts; do
    unpack_into "$tmp" "${part%%=*}" "${part#*=}" || return 1
  done
}

# fetched PACKAGE REGEX: prints the path of the first file (by name) of
# unpacked PACKAGE whose path in it (./usr/bin/...) matches REGEX
# (extended). Files move between releases (busybox-static's from ./bin to
# ./usr/bin), and between the parts of a package.
fetched() {
  local pkg=$1 regex=$2 dir files path
  dir=$(unpacked "$pkg") || return 1
  files=$(cd "$dir" && find . -type f | LC_ALL=C sort)
  path=$(grep -E -m 1 -- "$regex" <<<"$files" || true)
  if [ -z "$path" ]; then
    echo "fetch.bash: no file matching $regex in $pkg ($fetch_arch) or the packages split from it" >&2
    return 1
  fi
  printf '%s\n' "$dir/${path#./}"
}

# linux-image-ARCH only names the current kernel package: the first of its
# dependencies.
kernel_package() {
  local meta=linux-image-$fetch_arch version tmp depends pkg
  version=$(candidate "$meta")
  tmp=$(mktemp -d "$cache/.fetch.XXXXXX")
  if [ -n "$version" ] && download "$meta" "$version" "$tmp"; then
    depends=$(dpkg-deb -f "$tmp"/*.deb Depends)
  fi
  rm -rf "$tmp"
  pkg=${depends:-}
  pkg=${pkg%%,*}
  pkg=${pkg%% *}
  if [[ $pkg != linux-image-?* ]]; then
    echo "fetch.bash: cannot tell Debian's current $fetch_arch kernel package" >&2
    return 1
  fi
  printf '%s\n' "$pkg"
}
