#!/usr/bin/env bash
# Says what a check ran with: one "NAME: PACKAGE VERSION" line for each
# NAME, a command (the package of the file it runs, links followed), a
# file's path or a Debian package; "NAME: not installed" where there is
# none, and a command's own --version where no package has it. Any
# release's root that has the tree can run it.
#
#   scripts/versions.sh [--admindir DIR] NAME...
#       --admindir: the packages of another root's dpkg database, by name
set -euo pipefail

admindir=()
if [ "${1:-}" = --admindir ]; then
  admindir=(--admindir="$2")
  shift 2
fi

# The package that installed FILE, under either of its names on a merged /usr.
owner() {
  local path found
  for path in "$1" "${1#/usr}" "/usr$1"; do
    found=$(dpkg-query "${admindir[@]}" -S "$path" 2>/dev/null || true)
    found=$(sed -n '/^diversion /d; s/: \/.*//p' <<<"$found")
    if [ -n "$found" ]; then
      found=${found%%$'\n'*}
      echo "${found%%,*}"
      return
    fi
  done
}

native=$(dpkg --print-architecture)
for name in "$@"; do
  pkg='' file=''
  if [[ $name == */* ]]; then
    file=$name
  elif [ ${#admindir[@]} -eq 0 ] && path=$(command -v "$name" 2>/dev/null) && [[ $path == /* ]]; then
    file=$path
  else
    pkg=$name
  fi
  if [ -n "$file" ] && [ -e "$file" ]; then
    file=$(readlink -f "$file")
    pkg=$(owner "$file")
    if [ -z "$pkg" ]; then
      # Not Debian's: then its own word, where it is a command.
      own=''
      [[ $name == */* ]] || own=$(timeout 10 "$name" --version 2>&1 || true)
      echo "$name: $file, of no package${own:+ (${own%%$'\n'*})}"
      continue
    fi
  fi
  said=''
  if [ -n "$pkg" ]; then
    # A line for each architecture of it that dpkg knows: this machine's
    # first, and one alone without its architecture.
    said=$(dpkg-query "${admindir[@]}" -W -f='${db:Status-Abbrev}${binary:Package} ${Version}\n' \
      "$pkg" 2>/dev/null || true)
    said=$(sed -n 's/^ii  *//p' <<<"$said")
  fi
  if [ -n "$said" ]; then
    count=$(grep -c . <<<"$said")
    said=$(awk -v native="$native" '{ split($1, p, ":") } p[2] == "" || p[2] == native { print; mine = 1; exit }
      NR == 1 { first = $0 } END { if (!mine) print first }' <<<"$said")
    pkg=${said%% *}
    if [ "$count" -eq 1 ] || [ "${pkg#*:}" = "$native" ]; then pkg=${pkg%%:*}; fi
    said="$pkg ${said#* }"
  fi
  if [ -z "$said" ]; then
    echo "$name: not installed"
  elif [ "$pkg" = "$name" ] || [ "$pkg" = "${name%%:*}" ]; then
    echo "$name: ${said#* }"
  else
    echo "$name: $said"
  fi
done
