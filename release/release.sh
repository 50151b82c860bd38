#!/usr/bin/env bash
# Makes a release of the committed tree: NEWS's entry "memsense (unreleased)"
# becomes "memsense X.Y.Z (DATE)", the same words open a new entry of
# debian/changelog, VERSION says X.Y.Z, and the three are committed as
# "Release X.Y.Z", a commit of its own that release/version.sh takes for the
# release. Then it checks that the release builds as X.Y.Z: the whole suite,
# and the native packages (into build-release/).
#
#   release/release.sh X.Y.Z      (make release VERSION=X.Y.Z)
#
# X.Y.Z above the last release: the patch number alone when what memsense
# does is the same, the minor one for new features, the major one for a
# change that breaks what users rely on.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
die() { echo "release.sh: $*" >&2; exit 1; }

new=${1:-}
[[ $new =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "usage: release/release.sh X.Y.Z"
old=$(sed -n '1{s/[[:space:]]//g;p;}' VERSION)
dpkg --compare-versions "$new" gt "$old" || die "$new is not above the last release, $old"
[ -z "$(git status --porcelain --untracked-files=no)" ] || die "commit or stash your changes first"
grep -qx 'memsense (unreleased)' NEWS || die "NEWS has no entry 'memsense (unreleased)'"
# The entry's lines, up to the next release's heading.
entry=$(sed -n '/^memsense (unreleased)$/,/^memsense [0-9]/{/^memsense /!p;}' NEWS | sed '/^$/d')
[ -n "$entry" ] || die "NEWS's unreleased entry is empty: say what changed for users"
long=$(awk 'length > 76' <<<"$entry")
[ -z "$long" ] || die "NEWS lines longer than 76 columns, too long for debian/changelog:
$long"

sed -i "s/^memsense (unreleased)\$/memsense $new ($(date -u +%Y-%m-%d))/" NEWS
echo "$new" >VERSION
{
  printf 'memsense (%s) unstable; urgency=medium\n\n' "$new"
  sed -e 's/^- /  * /' -e 's/^  \([^ *]\)/    \1/' <<<"$entry"
  printf '\n -- memsense developers <dev@memsense.invalid>  %s\n\n' "$(date -u -R)"
  cat debian/changelog
} >debian/changelog.new
mv debian/changelog.new debian/changelog
dpkg-parsechangelog -l debian/changelog -SVersion >/dev/null
git commit -q -m "Release $new" -- VERSION NEWS debian/changelog
echo "release.sh: committed $(git rev-parse --short HEAD), Release $new; checking that it builds"

undo="undo with: git reset --keep HEAD^"
[ "$(release/version.sh)" = "$new" ] || die "the commit's version is $(release/version.sh), not $new; $undo"
rm -rf build-release
mkdir build-release
log=build-release/release.log
make --no-print-directory test BUILD=build-release/build >"$log" 2>&1 ||
  { tail -n 40 "$log" >&2; die "the suite fails ($log); $undo"; }
deb/build.sh native build-release >>"$log" 2>&1 ||
  { tail -n 40 "$log" >&2; die "the packages do not build ($log); $undo"; }
ls build-release/native/memsense_"$new"_*.deb >/dev/null || die "no memsense_${new} package; $undo"
echo "release.sh: $new builds, its suite passes, its packages are in build-release/native:"
ls build-release/native/*.deb
