#!/usr/bin/env bash
# The version of the tree, for the tool, its manual page, the release files
# and the packages alike. VERSION names the last release; the commit that
# changed it (a commit of its own, not a merge) is that release, and every
# later commit is a snapshot above it and below the next release:
# RELEASE+gitYYYYMMDD.HHMMSS.HASH, from the commit's own committer time (UTC)
# and its hash, so that a build of a commit is the same wherever it is made
# and later commits sort above earlier ones. Outside a git checkout the
# version is the one recorded in .version (scripts/copy-tree.sh and the
# release's source tar write it).
#
#   scripts/version.sh                 the version of HEAD (or of .version)
#   scripts/version.sh release-commit  the newest release older than HEAD: its
#                                      commit (1.0.0, made before VERSION, is
#                                      0dd037b)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd -P)
# The last build of 1.0.0, the release before VERSION was kept.
first_release=0dd037bb448725ba3bbcbbfa419e004436dc335e

die() { echo "version.sh: $*" >&2; exit 1; }

# Only this tree's own repository counts: a scratch copy inside a build
# directory of a checkout is no checkout.
in_git() {
  command -v git >/dev/null 2>&1 &&
    [ "$(git -C "$top" rev-parse --show-toplevel 2>/dev/null)" = "$top" ]
}

# COMMIT: whether COMMIT is a release, a commit with one parent that
# changed what an earlier VERSION said.
is_release() {
  local parents new old
  parents=$(git -C "$top" rev-list --no-walk --parents -n 1 "$1")
  [ "$(wc -w <<<"$parents")" -eq 2 ] || return 1
  new=$(git -C "$top" show "$1:VERSION" 2>/dev/null) || return 1
  old=$(git -C "$top" show "$1^:VERSION" 2>/dev/null) || return 1
  [ "$new" != "$old" ]
}

release=$(sed -n '1{s/[[:space:]]//g;p;}' "$top/VERSION" 2>/dev/null) ||
  die "no VERSION in $top"
[[ $release =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "VERSION says '$release', not MAJOR.MINOR.PATCH"

case ${1:-} in
  "")
    if in_git; then
      release=$(git -C "$top" show HEAD:VERSION)
      if is_release HEAD; then
        echo "$release"
      else
        stamp=$(TZ=UTC0 git -C "$top" log -1 --format=%cd.%H --date=format-local:%Y%m%d.%H%M%S HEAD)
        echo "$release+git${stamp:0:23}"
      fi
    elif [ -s "$top/.version" ]; then
      cat "$top/.version"
    else
      die "neither a git checkout nor a .version in $top"
    fi
    ;;
  release-commit)
    in_git || die "release-commit needs the git history"
    local_commit=""
    while read -r c; do
      if [ "$c" != "$(git -C "$top" rev-parse HEAD)" ] && is_release "$c"; then
        local_commit=$c
        break
      fi
    done < <(git -C "$top" rev-list --no-merges HEAD -- VERSION)
    echo "${local_commit:-$first_release}"
    ;;
  *) die "usage: version.sh [release-commit]" ;;
esac
