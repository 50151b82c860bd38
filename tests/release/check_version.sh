#!/usr/bin/env bash
# release/version.sh on a history of its own: a release is its plain
# version, every later commit a snapshot above it, above each of its
# ancestors and below the next release; a merge is no release; a copy
# without the history takes the version it carries, never its parent's.
#
#   check_version.sh VERSION_SH
set -euo pipefail
script=$(realpath "$1")
fail() { echo "FAIL: $*" >&2; exit 1; }
if ! command -v git >/dev/null; then
  echo "SKIP: git is not installed (a package build has none)"; exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
repo=$tmp/repo
mkdir -p "$repo/release"
cp "$script" "$repo/release/version.sh"
export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t.invalid GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t.invalid
g() { git -C "$repo" "$@"; }
commit() {  # MESSAGE [VERSION]
  [ -z "${2:-}" ] || echo "$2" >"$repo/VERSION"
  echo "$1" >"$repo/${1// /-}"
  g add -A && g commit -q -m "$1"
}
version() { "$repo/release/version.sh"; }
expect() {  # WANT: the version of HEAD
  local got
  got=$(version) || fail "version.sh failed at '$(g log -1 --format=%s)'"
  [[ $got =~ ^$1$ ]] || fail "at '$(g log -1 --format=%s)': $got, expected $1"
  echo "ok: $(g log -1 --format=%s): $got"
  versions+=("$got")
}

g init -q -b main
commit "VERSION kept from here" 0.9.0
commit "release 1.0.0" 1.0.0
versions=()
expect '1\.0\.0'
commit "a change"
expect "1\.0\.0\+git1\.$(g rev-parse --short=7 HEAD)"
release=$(g rev-parse HEAD^)
[ "$("$repo/release/version.sh" release-commit)" = "$release" ] ||
  fail "release-commit is not the commit that made 1.0.0"
g checkout -q -b side
commit "on a branch"
g checkout -q main
commit "on main"
expect '1\.0\.0\+git2\..*'
g merge -q --no-ff -m "merge the branch" side
expect '1\.0\.0\+git4\..*'
# A release made on a branch and merged: the merge is a snapshot of it.
g checkout -q -b release
commit "release 1.1.0" 1.1.0
expect '1\.1\.0'
g checkout -q main
g merge -q --no-ff -m "merge release 1.1.0" release
expect '1\.1\.0\+git1\..*'

# Each later build above the one before it, all below the next release.
for ((i = 1; i < ${#versions[@]}; i++)); do
  a=${versions[i - 1]} b=${versions[i]}
  dpkg --compare-versions "$b" gt "$a" || fail "$b does not sort above $a"
done
for v in "${versions[@]:0:4}"; do
  dpkg --compare-versions "$v" lt 1.0.1 || fail "$v does not sort below 1.0.1"
done
echo "ok: each build sorts above the one before it and below the next release"

# Without the history: what .version says, also inside a checkout's build
# directory; nothing to go by is a failure, not a guess.
copy=$repo/build/copy
mkdir -p "$copy/release"
cp "$repo/release/version.sh" "$copy/release/"
cp "$repo/VERSION" "$copy/"
if "$copy/release/version.sh" >/dev/null 2>&1; then fail "a copy without .version has a version"; fi
echo 1.1.0+git7.abcdef0 >"$copy/.version"
[ "$("$copy/release/version.sh")" = 1.1.0+git7.abcdef0 ] || fail "the copy does not take its .version"
echo "ok: a copy without the history takes its .version, and has none without it"
