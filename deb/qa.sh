#!/usr/bin/env bash
# The packages through their life as Debian's QA checks them, each check in
# a fresh root of a release (deb/root.sh), on the packages in
# build-deb/native (built first with deb/build.sh when there are none):
#
#   deb/qa.sh life [SUITE]        install, remove, reinstall, purge with a real
#                                           node_exporter serving the textfile directory
#                                           (tests/deb/life_test.py); SUITE defaults to trixie
#   deb/qa.sh autopkgtest SUITE   debian/tests, run by autopkgtest itself (null)
#   deb/qa.sh lintian SUITE       SUITE's lintian, --pedantic -I, has nothing to say
#   deb/qa.sh piuparts SUITE      install and purge, install, remove and install,
#                                           and its upgrade test from the newest release
#                                           older than the tree (a local repository)
#   deb/qa.sh upgrade SUITE [COMMIT]  from the packages of COMMIT (the newest
#                                           release older than the tree by default) to
#                                           today's with apt, as an operator upgrades
#                                           (tests/deb/upgrade_test.py)
#   deb/qa.sh repro               built twice, in two directories with another
#                                           time zone, locale and umask: every .deb the
#                                           same byte for byte
#
# SUITE: bookworm, trixie, forky or sid. Needs root (the roots are namespaces).
set -euo pipefail
shopt -s inherit_errexit
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
debs=$top/build-deb/native
fail() { echo "deb-life: FAIL: $*" >&2; exit 1; }

# What a user's machine has that the checks need, in every root they use,
# so that one cached root of a release serves them all.
user_root() {
  deb/root.sh tarball "$1" autopkgtest g++ python3 ansible-core facter \
    prometheus-node-exporter libjansson4 lintian
}

need_debs() {
  ls "$debs"/memsense_*.deb >/dev/null 2>&1 || deb/build.sh native >&2
}

# The packages at the tree's version: an upgrade to older ones proves nothing.
need_current_debs() {
  ls "$debs/memsense_$(release/version.sh)_"*.deb >/dev/null 2>&1 || deb/build.sh native >&2
}

# COMMIT: the native packages of COMMIT, built once by its own deb/build.sh
# (tests left out) from a clone of it, into build-deb/upgrade-from/COMMIT.
release_debs() {
  local commit dir clone build status=0
  commit=$(git rev-parse --verify "$1^{commit}") || fail "no commit $1"
  dir=$top/build-deb/upgrade-from/$commit
  # One build of them at a time: piuparts and the upgrade both want them.
  mkdir -p "${dir%/*}"
  exec 7>"$dir.lock"
  flock 7
  if ! ls "$dir"/native/memsense_*.deb >/dev/null 2>&1; then
    clone=$(mktemp -d "${TMPDIR:-/tmp}/memsense-release.XXXXXX")
    git clone -q --shared --no-checkout "$top" "$clone/memsense"
    git -C "$clone/memsense" checkout -q --detach "$commit"
    rm -rf "$dir" "$dir.new"
    echo "deb-life: building the packages of ${commit:0:7} to upgrade from" >&2
    # Its own script, where that commit had it (scripts/deb.sh before the
    # tree was laid out by concern).
    build=$clone/memsense/deb/build.sh
    [ -e "$build" ] || build=$clone/memsense/scripts/deb.sh
    DEB_BUILD_OPTIONS=nocheck "$build" native "$dir.new" >&2 || status=$?
    rm -rf "$clone"
    [ "$status" -eq 0 ] || fail "the packages of ${commit:0:7} did not build"
    mv "$dir.new" "$dir"
  fi
  echo "${dir#"$top/"}/native"
}

# The tree as it would be committed, for the tests' own files.
tree_copy() {
  local dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/memsense-tree.XXXXXX")
  scripts/copy-tree.sh "$dir/memsense"
  echo "$dir"
}

# SUITE SCRIPT: runs SCRIPT with bash in a fresh user root of SUITE, the
# tree at /src and build-deb/ at /build-deb (both read-only); apt's lists
# fetched.
in_root() {
  local suite=$1 script=$2 tarball tree status=0
  tarball=$(user_root "$suite")
  tree=$(tree_copy)
  deb/root.sh enter --ro-bind "$tree/memsense:/src" --ro-bind "$top/build-deb:/build-deb" \
    "$tarball" -- \
    env CI="${CI:-}" bash -c "set -euo pipefail; apt-get -qq update; $script" || status=$?
  rm -rf "$tree"
  return "$status"
}

life() {
  local suite=${1:-trixie}
  need_debs
  # shellcheck disable=SC2016 # expanded in the root
  in_root "$suite" '
    work=$(mktemp -d)
    mkdir "$work/tests"
    g++ -std=c++20 -O2 -o "$work/tests/with-fw-node" /src/tests/fixtures/with_fw_node.cpp
    /src/scripts/versions.sh dpkg apt prometheus-node-exporter
    PYTHONDONTWRITEBYTECODE=1 python3 /src/tests/deb/life_test.py /build-deb/native "$work"'
}

autopkgtest_run() {
  local suite=$1
  need_debs
  # The dbgsym package is nobody's dependency; the three are given.
  # shellcheck disable=SC2016 # expanded in the root
  in_root "$suite" '
    out=$(mktemp -d)
    status=0
    /src/scripts/versions.sh autopkgtest prometheus-node-exporter ansible facter g++ python3
    cd /build-deb/native
    autopkgtest --quiet --output-dir "$out/out" memsense_*.deb \
      prometheus-node-exporter-memsense_*.deb memsense-facts_*.deb \
      /src -- null || status=$?
    if [ "$status" -ne 0 ]; then tail -n 80 "$out/out/log" >&2; fi
    cat "$out/out/summary"
    echo "autopkgtest in $(. /etc/os-release && echo "$PRETTY_NAME"): exit status $status"
    [ "$status" -eq 0 ]'
}

# Every package built (native, and arm64 and armhf where made).
lintian_run() {
  local suite=$1
  need_debs
  # shellcheck disable=SC2016 # expanded in the root
  in_root "$suite" '
    echo "lintian $(lintian --version | awk "{print \$2}") on $(cd /build-deb && echo */*.changes)"
    said=$(lintian --pedantic -I --fail-on error,warning,info,pedantic /build-deb/*/*.changes 2>&1) ||
      { echo "$said"; exit 1; }
    said=$(grep -vx "running with root privileges is not recommended!" <<<"$said" || true)
    [ -z "$said" ] || { echo "lintian says:"; echo "$said"; exit 1; }
    echo "lintian: nothing to say"'
}

piuparts_run() {
  local suite=$1 tarball mirror from repo
  need_debs
  scripts/deps.sh piuparts
  # piuparts upgrades from what apt knows: the last release's packages in a
  # repository of their own, bound into its root at the same path.
  from=$(release_debs "$(release/version.sh release-commit)")
  repo=$(mktemp -d "${TMPDIR:-/tmp}/memsense-release-repo.XXXXXX")
  cp "$from"/*.deb "$repo/"
  (cd "$repo" && dpkg-scanpackages -m . >Packages 2>/dev/null)
  chmod -R a+rX "$repo"
  tarball=$(deb/root.sh tarball --variant minbase "$suite")
  mirror=$(deb/root.sh mirror)
  local log tgz
  log=$(mktemp)
  # piuparts unpacks its base with tar -z.
  tgz=$(mktemp --suffix=.tgz)
  gzip -1 <"$tarball" >"$tgz"
  # The three together, as apt installs them; then removed, installed
  # again over the configuration files left, and purged; then the release's
  # installed and upgraded to these. trixie's debconf leaves a scratch
  # directory that piuparts before 1.2 does not know.
  if ! piuparts --basetgz "$tgz" --distribution "$suite" --mirror "${mirror%/} main" \
    --extra-repo "deb [trusted=yes] file://$repo ./" --bindmount "$repo" \
    --install-remove-install --log-file "$log" \
    --ignore=/var/cache/debconf/tmp.ci/ \
    "$debs"/memsense_*.deb "$debs"/prometheus-node-exporter-memsense_*.deb \
    "$debs"/memsense-facts_*.deb >/dev/null 2>&1; then
    grep -v ' DEBUG: ' "$log" | tail -n 60 >&2
    rm -f "$log" "$tgz"
    rm -rf "$repo"
    fail "piuparts on $suite"
  fi
  rm -f "$tgz"
  rm -rf "$repo"
  grep -E ' INFO: PASS: ' "$log" || true
  grep -q ' INFO: PASS: Installation, upgrade and purging tests' "$log" ||
    { rm -f "$log"; fail "piuparts on $suite did not test the upgrade"; }
  rm -f "$log"
  echo "piuparts on $suite: passed"
}

upgrade() {
  local suite=$1 commit=${2:-} from
  need_current_debs
  commit=${commit:-$(release/version.sh release-commit)}
  from=$(release_debs "$commit")
  echo "upgrade on $suite: from $(cd "$from" && echo memsense_*.deb) (${commit:0:7}) to $(cd "$debs" && echo memsense_*.deb)"
  # shellcheck disable=SC2016 # expanded in the root
  in_root "$suite" '
    work=$(mktemp -d)
    mkdir "$work/tests"
    g++ -std=c++20 -O2 -o "$work/tests/with-fw-node" /src/tests/fixtures/with_fw_node.cpp
    PYTHONDONTWRITEBYTECODE=1 python3 /src/tests/deb/upgrade_test.py "/'"$from"'" \
      /build-deb/native "$work"'
}

repro() {
  local base=$top/build-deb-repro one two f
  rm -rf "$base"
  one=$base/one
  two=$base/second/place
  # The tests check the binary, they do not make it: left out both times.
  # The second build differs in what a builder may: place, time zone,
  # locale and umask.
  DEB_BUILD_OPTIONS=nocheck deb/build.sh native "$one" >/dev/null
  (umask 0002 && DEB_BUILD_OPTIONS=nocheck TZ=Etc/GMT-14 LC_ALL=C.UTF-8 LANG=C.UTF-8 \
    deb/build.sh native "$two" >/dev/null)
  for f in "$one"/native/*.deb; do
    cmp "$f" "$two/native/${f##*/}" || fail "${f##*/} differs between two builds"
    echo "$(sha256sum "$f" | cut -c1-16)  ${f##*/}"
  done
  [ -n "$(ls "$one"/native/*.deb)" ] || fail "no packages built"
  rm -rf "$base"
  echo "deb-repro: two builds (other directory, time zone, locale, umask) gave the same bytes"
}

[ $# -ge 1 ] || { sed -n '2,20p' "$0" >&2; exit 2; }
action=$1
shift
case $action in
  life) life "$@" ;;
  autopkgtest) [ $# -eq 1 ] || fail "autopkgtest SUITE"; autopkgtest_run "$1" ;;
  lintian) [ $# -eq 1 ] || fail "lintian SUITE"; lintian_run "$1" ;;
  piuparts) [ $# -eq 1 ] || fail "piuparts SUITE"; piuparts_run "$1" ;;
  upgrade) { [ $# -ge 1 ] && [ $# -le 2 ]; } || fail "upgrade SUITE [COMMIT]"; upgrade "$@" ;;
  repro) [ $# -eq 0 ] || fail "repro takes no argument"; repro ;;
  *) sed -n '2,20p' "$0" >&2; exit 2 ;;
esac
