#!/usr/bin/env bash
# The version of the tree, for the tool, its manual page, the release files
# and the packages alike. VERSION names the last release; the commit that
# changed it (a commit of its own, not a merge) is that release, and every
# later commit is a snapshot above it and below the next release:
# RELEASE+gitCOUNT.HASH, COUNT the commits since the release (every commit
# has more than each of its ancestors) and HASH the commit's own, so that a
# build of a commit is the same wherever it is made. This needs the history
# back to the release (no shallow clone). Outside a git checkout the version
# is the one recorded in .version (scripts/copy-tree.sh and the release's
# source tar write it).
#
#   release/version.sh                 the version of HEAD (or of .version)
#   release/version.sh release-commit  the newest release older than HEAD: its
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

# COMMIT: whether COMMIT (not a merge: see below) changed what an earlier
# VERSION said.
is_release() {
  local new old
  new=$(git -C "$top" show "$1:VERSION" 2>/dev/null) || return 1
  old=$(git -C "$top" show "$1^:VERSION" 2>/dev/null) || return 1
  [ "$new" != "$old" ]
}

release=$(sed -n '1{s/[[:space:]]//g;p;}' "$top/VERSION" 2>/dev/null) ||
  die "no VERSION in $top"
[[ $release =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "VERSION says '$release', not MAJOR.MINOR.PATCH"

# [--before-head]: the newest release commit in HEAD's history (HEAD's
# own parents' with --before-head).
newest_release() {
  local head c
  head=$(git -C "$top" rev-parse HEAD)
  while read -r c; do
    if { [ "$c" != "$head" ] || [ -z "${1:-}" ]; } && is_release "$c"; then
      echo "$c"
      return
    fi
  done < <(git -C "$top" rev-list --no-merges HEAD -- VERSION)
  git -C "$top" merge-base --is-ancestor "$first_release" HEAD ||
    die "no release in the history of HEAD (a shallow clone?)"
  echo "$first_release"
}

case ${1:-} in
  "")
    if in_git; then
      release=$(git -C "$top" show HEAD:VERSION)
      base=$(newest_release)
      head=$(git -C "$top" rev-parse HEAD)
      if [ "$base" = "$head" ]; then
        echo "$release"
      else
        echo "$release+git$(git -C "$top" rev-list --count "$base..HEAD").${head:0:7}"
      fi
    elif [ -s "$top/.version" ]; then
      cat "$top/.version"
    else
      die "neither a git checkout nor a .version in $top"
    fi
    ;;
  release-commit)
    in_git || die "release-commit needs the git history"
    newest_release --before-head
    ;;
  *) die "usage: version.sh [release-commit]" ;;
esac
