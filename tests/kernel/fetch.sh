# shellcheck shell=bash
# Debian's arm64 packages for the boots, cached outside the work tree:
# sourced by tests/kernel/run.sh and tests/board/run.sh.
#
#   fetched PACKAGE REGEX   prints the path of one file of arm64 PACKAGE
#   unpacked PACKAGE        prints the directory of arm64 PACKAGE unpacked whole
#   kernel_package          prints the name of Debian's current arm64 kernel package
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

# fetched PACKAGE REGEX: prints the path of the file of the candidate version
# of arm64 PACKAGE whose path in the package matches REGEX (extended),
# downloading it only when not cached. The path is read from the package's
# own file list: files move between releases (busybox-static's from ./bin to
# ./usr/bin).
fetched() {
  local pkg=$1 regex=$2 version dir tmp files
  version=$(candidate "$pkg:arm64")
  if [ -z "$version" ]; then
    echo "fetch.sh: no arm64 package $pkg in the package lists" >&2
    return 1
  fi
  dir=$cache/${pkg}_${version//:/%}
  if [ ! -d "$dir" ]; then
    echo "Fetching $pkg $version (arm64) into $cache" >&2
    tmp=$(mktemp -d "$cache/.fetch.XXXXXX")
    mkdir "$tmp/keep"
    if ! fetch_into "$tmp" "$pkg" "$version" "$regex"; then
      echo "fetch.sh: no file matching $regex in $pkg $version (arm64) or the packages split from it" >&2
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

# unpacked PACKAGE: prints the directory holding the whole candidate version
# of arm64 PACKAGE unpacked, downloading it only when not cached (the board
# takes the kernel's modules from it).
unpacked() {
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
  local depends pkg
  depends=$(apt-cache depends linux-image-arm64:arm64)
  pkg=$(sed -n '/^ *Depends: \(linux-image-[^ :]*\).*/{s//\1/p;q}' <<<"$depends")
  if [ -z "$pkg" ]; then
    echo "fetch.sh: cannot tell Debian's current arm64 kernel package" >&2
    return 1
  fi
  printf '%s\n' "$pkg"
}
