#!/usr/bin/env bash
# Debian's own source packages, for the builds that take their input from
# the archive rather than from elsewhere (jansson for the musl files, U-Boot,
# TF-A, libfdt for the fuzzer). apt works with lists of its own, kept in a
# cache: this machine's sources and lists stay as they are.
#
#   scripts/apt-source.sh uris [WHERE] SOURCE=VERSION
#       FILE SIZE SHA256:HASH of each file of the source package, sorted:
#       what a cache of a build from it is keyed by, without a download.
#   scripts/apt-source.sh unpack [WHERE] SOURCE=VERSION DIR
#       the files fetched, each checked against the archive's signed lists,
#       and unpacked with Debian's patches into DIR/tree, its .dsc beside;
#       DIR is made whole or not at all, and one already there is kept.
#   scripts/apt-source.sh version [WHERE] SOURCE
#       the newest version of SOURCE in those archives.
#   scripts/apt-source.sh deb [WHERE] PACKAGE:ARCH=VERSION DIR
#   scripts/apt-source.sh deb-version [WHERE] PACKAGE:ARCH
#       the same for a binary package (ARCH all for one of any): Debian's
#       build, fetched and checked by apt against the signed lists, and
#       unpacked into DIR/tree; its newest version.
#
# WHERE, the archives searched: --origin PACKAGE, those that apt says the
# installed version of PACKAGE came from, as deb-src lines; --suite SUITE,
# the machine's Debian archives with SUITE (bookworm, trixie, sid) in place
# of the machine's own release, its -updates and -security beside it where
# the machine has those; without either, or when apt's lists are gone (a
# fresh root) for --origin, every archive of the machine's sources.
# env: MEMSENSE_APT_CACHE (default: see scripts/cache-dir.sh)
set -euo pipefail
shopt -s inherit_errexit
top=$(cd "$(dirname "$0")/.." && pwd)
die() { echo "apt-source.sh: $*" >&2; exit 1; }
usage() { die "usage: apt-source.sh uris|unpack|version|deb|deb-version [--origin PACKAGE | --suite SUITE] NAME[=VERSION] [DIR]"; }

[ $# -ge 2 ] || usage
mode=$1
shift
origin='' suite=''
case $1 in
  --origin | --suite)
    [ $# -ge 2 ] || usage
    if [ "$1" = --origin ]; then origin=$2; else suite=$2; fi
    shift 2
    ;;
esac
want=${1:-}
case $mode:$# in uris:1 | unpack:2 | version:1 | deb:2 | deb-version:1) ;; *) usage ;; esac
case $mode:$want in *version:*=* | *version:) usage ;; version:*) ;; deb*:*:*) ;; deb*:*) usage ;; *:*=?*) ;; *) usage ;; esac
source_name=${want%%=*}
# What is unpacked already needs no archive.
case $mode in unpack | deb) [ -d "$2/tree" ] && exit 0 ;; esac

# deb-src lines for the archives PACKAGE's installed version came from:
# apt-cache policy lists them under the version's own line, "PRIORITY URI
# SUITE/COMPONENT ARCH Packages".
origin_lines() {
  local version
  version=$(dpkg-query -W -f='${Version}' "$1" 2>/dev/null) || die "$1 is not installed"
  awk -v v="$version" '
    /^ +(\*\*\* )?[^ ]+ [0-9]+$/ { mine = ($1 == v || ($1 == "***" && $2 == v)); next }
    mine && $2 ~ /^[a-z]+:/ && $3 ~ /\// { split($3, s, "/"); print "deb-src " $2 " " s[1] " " s[2] }
  ' <<<"$(apt-cache policy "$1")" | sort -u
}

# deb-src lines for every archive apt fetches binary lists from.
machine_lines() {
  apt-get update --print-uris 2>/dev/null |
    sed -n "s|^'\([^']*\)/dists/\([^/']*\)/\([^/']*\)/binary-[^/']*/Packages[^']*'.*|deb-src \1 \2 \3|p" |
    sort -u
}

# suite_lines SUITE: the machine's lines of its own Debian release
# (/etc/os-release's codename, or sid's names) and of that release's
# -updates and -security, with SUITE in its place (sid has neither).
suite_lines() {
  local release
  release=$(sed -n "s/^VERSION_CODENAME=//p" /etc/os-release)
  release=${release:-sid}
  awk -v r="$release" -v s="$1" '
    { split($3, p, "-"); rest = substr($3, length(p[1]) + 1) }
    s ~ /^(sid|unstable|experimental)$/ && rest != "" { next }
    p[1] == r || p[1] == "sid" || p[1] == "unstable" { print $1, $2, s rest, $4 }
  ' <<<"$(machine_lines)" | sort -u
}

lines=
[ -z "$origin" ] || lines=$(origin_lines "$origin")
if [ -n "$suite" ]; then
  case $suite in *[!a-z-]* | -* | *-) die "not a suite: $suite" ;; esac
  lines=$(suite_lines "$suite")
  [ -n "$lines" ] || die "the machine's sources have no Debian release to put $suite in the place of"
fi
[ -n "$lines" ] || lines=$(machine_lines)
[ -n "$lines" ] || die "apt knows no archive to take the source of $source_name from"
binary=()
case $mode in
  deb*)
    # The binary lists of the same archives, for ARCH alone (those of
    # architecture all come with any).
    arch=${source_name#*:}
    [ "$arch" != all ] || arch=$(dpkg --print-architecture)
    lines=${lines//deb-src /deb }
    binary=(-o "APT::Architecture=$arch" -o "APT::Architectures::=$arch")
    ;;
esac

# The lists are kept per set of archives, and fetched again when an hour
# old or when they lack the version asked for; one user at a time.
cache=$("$top/scripts/cache-dir.sh" apt)
key=$(sha256sum <<<"$lines ${binary[*]}")
state=$cache/lists-${key:0:16}
mkdir -p "$state/parts" "$state/lists/partial" "$state/cache/archives/partial"
exec 8>"$state/.lock"
flock 8
[ -f "$state/sources.list" ] || echo "$lines" >"$state/sources.list"
aptopts=(-qq -o "Dir::Etc::SourceList=$state/sources.list" -o "Dir::Etc::SourceParts=$state/parts"
  -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache" -o "APT::Sandbox::User=$(id -un)"
  -o Acquire::Check-Valid-Until=false "${binary[@]}")
# Among the archives some may have no sources: what the others have is enough.
update() { apt-get "${aptopts[@]}" update || true; touch "$state/updated"; }
print_uris() { apt-get "${aptopts[@]}" source --print-uris "$want" 2>/dev/null; }
[ -n "$(find "$state/updated" -mmin -60 2>/dev/null)" ] || update
if [ "$mode" = deb-version ]; then
  newest=$(apt-cache "${aptopts[@]}" policy "${source_name%:all}" | sed -n 's/^ *Candidate: //p')
  case $newest in '' | '(none)') die "no package $want in: $lines" ;; esac
  echo "$newest"
  exit 0
fi
if [ "$mode" = deb ]; then
  dir=$2
  mkdir -p "$(dirname "$dir")"
  work=$(mktemp -d "$(dirname "$dir")/.apt-source.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  echo "Fetching Debian's $want" >&2
  # apt checks the file against the signed lists' sum itself.
  (cd "$work" && apt-get "${aptopts[@]}" download "${want/:all=/=}" >/dev/null) ||
    { update; (cd "$work" && apt-get "${aptopts[@]}" download "${want/:all=/=}" >/dev/null); } ||
    die "no $want in: $lines"
  mkdir "$work/result"
  deb=$(find "$work" -maxdepth 1 -name '*.deb')
  dpkg-deb -x "$deb" "$work/result/tree"
  mv "$deb" "$work/result/"
  mv -T "$work/result" "$dir" 2>/dev/null || [ -d "$dir/tree" ] ||
    { rm -rf "$dir" && mv -T "$work/result" "$dir"; }
  exit 0
fi
if [ "$mode" = version ]; then
  # apt-cache lists each version of each archive: the newest by dpkg's order.
  newest=
  versions=$(apt-cache "${aptopts[@]}" showsrc "$want" 2>/dev/null |
    awk -v p="$want" '/^Package: / { mine = ($2 == p) } mine && /^Version: / { print $2 }') || true
  for v in $versions; do
    if [ -z "$newest" ] || dpkg --compare-versions "$v" gt "$newest"; then newest=$v; fi
  done
  [ -n "$newest" ] || die "no $want source in: $lines"
  echo "$newest"
  exit 0
fi
uris=$(print_uris) || { update; uris=$(print_uris); } ||
  die "no $want source in: $lines"
# 'URI' FILE SIZE HASH, one line per file of the source package.
files=$(grep "^'" <<<"$uris" | awk '{ print $2, $3, $4 }' | sort)
[ -n "$files" ] || die "apt-get gave no files of the $want source"

if [ "$mode" = uris ]; then
  echo "$files"
  exit 0
fi

dir=$2
mkdir -p "$(dirname "$dir")"
work=$(mktemp -d "$(dirname "$dir")/.apt-source.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "Fetching Debian's source of $want" >&2
(cd "$work" && apt-get "${aptopts[@]}" source --download-only "$want" >/dev/null)
exec 8>&-
while read -r file _ hash; do
  [ "${hash%%:*}" = SHA256 ] || die "apt-get gave no SHA256 sum of $file"
  sha256sum --quiet -c <<<"${hash#SHA256:}  $work/$file" || die "$file is not the archive's"
done <<<"$files"
dsc=$(find "$work" -maxdepth 1 -name "${source_name}_*.dsc")
mkdir "$work/result"
dpkg-source -q --no-check -x "$dsc" "$work/result/tree" >/dev/null
cp "$dsc" "$work/result/"
# Moved into place whole, and only where none is: two builds that start cold
# at once both fetch, and the later one must not take away the tree that the
# earlier builds from. What a fetch cut short left behind is replaced.
mv -T "$work/result" "$dir" 2>/dev/null || [ -d "$dir/tree" ] ||
  { rm -rf "$dir" && mv -T "$work/result" "$dir"; }
