# shellcheck shell=bash
# Debian's arm64 packages for the boots, cached outside the work tree:
# sourced by tests/kernel/run.sh and tests/board/run.sh.
#
#   unpacked PACKAGE        prints the directory of arm64 PACKAGE unpacked whole,
#                           with the parts it was split into
#   fetched PACKAGE REGEX   prints the path of one file in it
#   kernel_package          prints the name of Debian's current arm64 kernel package
#
# env: MEMSENSE_KERNEL_CACHE (default $XDG_CACHE_HOME/memsense-kernel,
# /var/cache/memsense-kernel for root, else ~/.cache/memsense-kernel)

cache=$("$(dirname "${BASH_SOURCE[0]}")/../../scripts/cache-dir.sh" kernel)

apt_download=(apt-get -qq download)
# root's download would otherwise warn that the sandbox user cannot write here.
if [ "$(id -u)" -eq 0 ]; then apt_download+=(-o APT::Sandbox::User=root); fi

# apt's candidate version of PACKAGE, empty when it has none.
candidate() {
  local policy
  policy=$(apt-cache policy "$1") || return 1
  sed -n '/^ *Candidate: (none)$/d; s/^ *Candidate: //p' <<<"$policy"
}

# Lists fetched before the architecture was added lack its packages, even
# where deps.sh had nothing to install.
if [ -z "$(candidate busybox-static:arm64)" ]; then
  if [ "$(id -u)" -ne 0 ]; then sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  else apt-get -o DPkg::Lock::Timeout=600 update -qq; fi
fi

# unpacked PACKAGE: prints the directory that holds the candidate version of
# arm64 PACKAGE unpacked whole, together with the packages it depends on at
# exactly its own version: the parts it was split into (sid's linux-image-*
# holds neither the image nor the modules; its linux-binary-* has them under
# /usr/lib/modules/VERSION). Downloads only when not cached, and names the
# version on stderr every time, for the log.
unpacked() {
  local pkg=$1 version dir tmp
  version=$(candidate "$pkg:arm64")
  if [ -z "$version" ]; then
    echo "fetch.bash: no arm64 package $pkg in the package lists" >&2
    return 1
  fi
  dir=$cache/unpacked/${pkg}_${version//:/%}
  if [ ! -d "$dir" ]; then
    echo "Fetching $pkg $version (arm64) into $cache" >&2
    mkdir -p "$cache/unpacked"
    tmp=$(mktemp -d "$cache/.fetch.XXXXXX")
    mkdir "$tmp/x" "$tmp/seen"
    if ! unpack_into "$tmp" "$pkg" "$version"; then
      echo "fetch.bash: cannot fetch and unpack $pkg $version (arm64)" >&2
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
  echo "$pkg (arm64, fetched): $version${parts:+, with ${parts//$'\n'/, }}" >&2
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
  (cd "$tmp/deb" && "${apt_download[@]}" "$pkg:arm64=$version") || return 1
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
    echo "fetch.bash: no file matching $regex in $pkg (arm64) or the packages split from it" >&2
    return 1
  fi
  printf '%s\n' "$dir/${path#./}"
}

# linux-image-arm64 only names the current kernel package.
kernel_package() {
  local depends pkg
  depends=$(apt-cache depends linux-image-arm64:arm64)
  pkg=$(sed -n '/^ *Depends: \(linux-image-[^ :]*\).*/{s//\1/p;q}' <<<"$depends")
  if [ -z "$pkg" ]; then
    echo "fetch.bash: cannot tell Debian's current arm64 kernel package" >&2
    return 1
  fi
  printf '%s\n' "$pkg"
}
