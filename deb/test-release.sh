#!/usr/bin/env bash
# Runs the committed HEAD in a fresh root of another Debian release, as a new
# user of that release would: clones the commit into a minimal root made by
# deb/root.sh and runs COMMAND there (by default the README's two
# commands, clang-tidy with that release's clang, then the package build
# with its lintian and the installed-package test).
#
#   deb/test-release.sh SUITE [COMMAND]     SUITE: bookworm, trixie, forky, sid
#
# Only what is committed is tested. Downloaded packages are kept per release
# on this machine (MEMSENSE_ROOT_CACHE), so a second run fetches less.
set -euo pipefail
shopt -s inherit_errexit
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

[ $# -ge 1 ] || { echo "usage: deb/test-release.sh SUITE [COMMAND]" >&2; exit 2; }
suite=$1
run=${2:-make run && make test && make tidy && make deb-check}
commit=$(git rev-parse HEAD)
gitdir=$(cd "$(git rev-parse --git-common-dir)" && pwd)
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "test-release.sh: uncommitted changes are not tested; $suite gets ${commit:0:12}" >&2
fi

start=$SECONDS
tarball=$(deb/root.sh tarball "$suite" git make ca-certificates)
archives=${MEMSENSE_ROOT_CACHE:-/var/cache/memsense-roots}/apt-$suite-$(dpkg --print-architecture)
mkdir -p "$archives/partial"
# One run of a release at a time has its downloaded packages: apt in a second
# root would find their lock taken and stop at once.
exec 8>"$archives.lock"
flock 8

echo "== $suite: ${commit:0:12} in a fresh root: $run"
status=0
# A fresh root is there to be installed into: every target in it may install
# what it lacks, as the README's commands do everywhere.
# shellcheck disable=SC2016 # expanded in the root, from its arguments
deb/root.sh enter --ro-bind "$gitdir:/src.git" --bind "$archives:/var/cache/apt/archives" \
  "$tarball" -- env CI="${CI:-}" MEMSENSE_RELEASE_ROOT="$suite" MEMSENSE_INSTALL_DEPS=yes bash -c '
    set -e
    git clone -q --no-checkout /src.git /build/memsense
    cd /build/memsense
    git checkout -q "$1"
    echo "== $(. /etc/os-release && echo "$PRETTY_NAME"), $(uname -m)"
    status=0
    bash -c "$2" || status=$?
    echo "== in this root, the run had"
    scripts/versions.sh g++ cmake libgtest-dev valgrind clang-tidy dpkg-buildpackage dh lintian | sed "s/^/   /"
    exit "$status"' test-release "$commit" "$run" || status=$?
if [ "$status" -eq 0 ]; then
  echo "== $suite: passed in $((SECONDS - start)) s"
else
  echo "== $suite: FAILED (status $status) after $((SECONDS - start)) s" >&2
fi
exit "$status"
