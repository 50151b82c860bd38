#!/usr/bin/env bash
# Builds the Debian packages (native, arm64, armhf, and riscv64 where the
# archive has riscv64: trixie and later), lints them, installs the
# native ones with dpkg and runs what they installed against the sample node
# at the real path: /usr/bin/memsense, the textfile service's command and
# the Ansible and facter facts. The packages are removed again afterwards
# unless they were installed before.
#
#   deb/check.sh [BUILD_DIR]     BUILD_DIR holds tests/with-fw-node
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$top/build}")
out=$top/build-deb
with_fw_node=$build/tests/with-fw-node
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "-- $*"; }
seconds() { echo "$(($(date +%s) - $1)) s"; }

[ -x "$with_fw_node" ] || fail "$with_fw_node is missing: build with BUILD_TESTING on first"
# The boards' architectures: riscv64 where this release's archive has it.
boards=(arm64 armhf)
if "$top/scripts/deps.sh" --serves riscv64; then
  boards+=(riscv64)
else
  # shellcheck disable=SC1091 # the running system's, not ours
  echo "-- riscv64 package: left out: $(. /etc/os-release && echo "$PRETTY_NAME")'s archive has no riscv64 (trixie's and later releases' have; CI's trixie root builds it)"
fi
# The cross groups for qemu-user and the boards' libraries, which run the
# boards' packages' binaries.
"$top/scripts/deps.sh" deb fleet "${boards[@]/#/cross-}"
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

step "versions agree"
release=$(sed -n '1{s/[[:space:]]//g;p;}' "$top/VERSION")
changelog_version=$(dpkg-parsechangelog -l "$top/debian/changelog" -SVersion)
[ "$changelog_version" = "$release" ] ||
  fail "debian/changelog's newest entry is $changelog_version, VERSION says $release"
# The packages are built at the tree's version, a release's or a snapshot's.
deb_version=$("$top/release/version.sh")

step "manual page lints clean"
groff -man -ww -z "$top/doc/memsense.1" 2>&1 | { ! grep .; } || fail "groff warns"
mandoc -Tlint -W warning "$top/doc/memsense.1" || fail "mandoc warns"

# Every tag, to the pedantic ones: a package that lintian has anything to
# say about is not finished. It warns on stderr about running as root.
lint() {  # CHANGES
  local said status=0
  said=$(lintian --pedantic -I --fail-on error,warning,info,pedantic "$1" 2>&1) || status=$?
  said=$(grep -vx 'running with root privileges is not recommended!' <<<"$said" || true)
  if [ "$status" -ne 0 ] || [ -n "$said" ]; then
    fail "lintian (status $status) on $(basename "$1") says:
$said"
  fi
}

for target in native "${boards[@]}"; do
  step "$target package"
  t0=$(date +%s)
  "$top/deb/build.sh" "$target" "$out"
  t1=$(date +%s)
  lint "$out/$target"/memsense_*.changes
  echo "lintian has nothing to say, pedantic and informational tags included, in $(seconds "$t1"); $target build and lint took $(seconds "$t0")"
done

arch=$(dpkg --print-architecture)
native_deb=$out/native/memsense_${deb_version}_$arch.deb
board_debs=()
for a in "${boards[@]}"; do board_debs+=("$out/$a/memsense_${deb_version}_$a.deb"); done
exporter_deb=$out/native/prometheus-node-exporter-memsense_${deb_version}_all.deb
facts_deb=$out/native/memsense-facts_${deb_version}_all.deb

step "package contents"
has_files() {  # DEB FILE...
  local deb=$1 files f
  shift
  files=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for f in "$@"; do
    grep -qx -- "$f" <<<"$files" || fail "$(basename "$deb") lacks $f"
  done
}
for deb in "$native_deb" "${board_debs[@]}"; do
  has_files "$deb" ./usr/bin/memsense ./usr/share/man/man1/memsense.1.gz \
    ./usr/share/bash-completion/completions/memsense ./usr/share/doc/memsense/copyright
  grep -q 'libjansson4' <<<"$(dpkg-deb -f "$deb" Depends)" || fail "$(basename "$deb") does not depend on libjansson4"
done
# For the firmware author: the binding, the U-Boot script, the library and
# the U-Boot hook with its SPL handoff; BL2's side of it for TF-A.
has_files "$native_deb" ./usr/share/doc/memsense/examples/zavareru.yaml \
  ./usr/share/doc/memsense/examples/memsense-node.cmd \
  ./usr/share/doc/memsense/examples/memsense_fdt.h ./usr/share/doc/memsense/examples/memsense_fdt.c \
  ./usr/share/doc/memsense/examples/memsense_board.c ./usr/share/doc/memsense/examples/memsense_board.h \
  ./usr/share/doc/memsense/examples/memsense_spl.c \
  ./usr/share/doc/memsense/examples/memsense_bl2.h ./usr/share/doc/memsense/examples/memsense_bl2.c \
  ./usr/share/doc/memsense/examples/qemu_bl2_setup.patch
# For the monitoring server: the rules and the Alertmanager example, whose
# templates are found beside it, and the sharded fleet's examples.
has_files "$native_deb" ./usr/share/doc/memsense/examples/memsense.rules.yml \
  ./usr/share/doc/memsense/examples/memsense.alertmanager.yml \
  ./usr/share/doc/memsense/examples/memsense.tmpl \
  ./usr/share/doc/memsense/examples/memsense.shard.yml \
  ./usr/share/doc/memsense/examples/memsense.shard.moving.yml \
  ./usr/share/doc/memsense/examples/memsense.central.yml \
  ./usr/share/doc/memsense/examples/memsense.central.web.yml \
  ./usr/share/doc/memsense/examples/memsense.shards.rules.yml
# Every package path the README, the guides and the manual page name.
python3 "$top/tests/docs/check_docs.py" --packaged "$top" "$native_deb" "$exporter_deb" "$facts_deb" ||
  fail "the pages name paths that the packages do not install"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for a in "${boards[@]}"; do
  case $a in arm64) machine=AArch64 ;; armhf) machine=ARM ;; riscv64) machine=RISC-V ;; esac
  dpkg-deb -x "$out/$a/memsense_${deb_version}_$a.deb" "$tmp/$a"
  grep -q "Machine: *$machine\$" <<<"$(readelf -h "$tmp/$a/usr/bin/memsense")" ||
    fail "the $a package's binary is not for $machine"
done
# Where the units are is the package's to say; that it says the same
# whichever release built it is checked here: nothing under the directories
# that merged /usr makes aliases of /usr's.
units=$(dpkg-deb -c "$exporter_deb" | awk '{print $6}' |
  sed -n 's|^\.\(/.*/systemd/system/prometheus-node-exporter-memsense\)\.service$|\1|p')
[ -n "$units" ] || fail "$(basename "$exporter_deb") has no prometheus-node-exporter-memsense.service"
for deb in "$native_deb" "${board_debs[@]}" "$exporter_deb" "$facts_deb"; do
  contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
  aliased=$(grep -E '^\./(bin|sbin|lib[^/]*)/' <<<"$contents" || true)
  [ -z "$aliased" ] || fail "$(basename "$deb") has files in aliased directories: $aliased"
done
has_files "$exporter_deb" ./usr/share/prometheus-node-exporter-memsense/memsense-textfile \
  ".$units.service" ".$units.timer" ./var/lib/prometheus/node-exporter/
# The facts' logic under /usr, replaced by upgrades; in /etc only the small
# files that call it, which an admin may edit without a prompt at the next.
has_files "$facts_deb" ./etc/ansible/facts.d/memsense.fact ./etc/facter/facts.d/memsense \
  ./usr/share/memsense-facts/ansible/memsense.fact ./usr/share/memsense-facts/facter/memsense
dpkg-deb -x "$facts_deb" "$tmp/facts"
for f in ansible/memsense.fact facter/memsense; do
  cmp -s "$tmp/facts/etc/${f%%/*}/facts.d/${f#*/}" "$top/debian/facts/$f" ||
    fail "/etc/${f%%/*}/facts.d/${f#*/} is not debian/facts/$f"
done
for f in ansible/memsense.fact facter/memsense; do
  [ -x "$tmp/facts/usr/share/memsense-facts/$f" ] || fail "/usr/share/memsense-facts/$f is not executable"
done
for deb in "$native_deb" "${board_debs[@]}" "$exporter_deb" "$facts_deb"; do
  [ "$(dpkg-deb -f "$deb" Version)" = "$deb_version" ] || fail "$(basename "$deb") is not $deb_version"
done
for deb in "$exporter_deb" "$facts_deb"; do
  grep -qw 'memsense' <<<"$(dpkg-deb -f "$deb" Depends)" || fail "$(basename "$deb") does not depend on memsense"
done
# Installable without the exporter: no hard relation to it.
relations=$(dpkg-deb -f "$exporter_deb" Depends Pre-Depends Recommends)
! grep -q prometheus-node-exporter <<<"$relations" ||
  fail "$(basename "$exporter_deb") needs prometheus-node-exporter"

step "hardening in the binaries"
# hardening-check judges what a dynamic binary shows (PIE, stack protector,
# fortify, RELRO, bind now) but finds no CET note where the C library's start
# files have none, nor stack clash probes where no frame needs one: those,
# and 64-bit offsets and time on armhf, check-hardening.py shows from the
# code and the debug information of the dbgsym package.
# Newer hardening-check looks for the BTI note of arm64 on every
# architecture, and finds it for the same reason as the CET note: not at all.
judged=(--nocfprotection)
help=$(hardening-check --help 2>&1 || true)
if grep -q -- --nobranchprotection <<<"$help"; then
  judged+=(--nobranchprotection)
fi
dpkg-deb -x "$native_deb" "$tmp/$arch"
for a in "$arch" "${boards[@]}"; do
  case $a in "$arch") dir=native ;; *) dir=$a ;; esac
  hardening-check "${judged[@]}" "$tmp/$a/usr/bin/memsense" 2>/dev/null ||
    fail "hardening-check on the $a package's memsense"
  dpkg-deb -x "$out/$dir/memsense-dbgsym_${deb_version}_$a.deb" "$tmp/$a-dbgsym"
  debug=$(find "$tmp/$a-dbgsym/usr/lib/debug" -name '*.debug')
  python3 "$top/toolchains/check-hardening.py" "$a" "$tmp/$a/usr/bin/memsense" --debug "$debug" \
    --flags "$out/$dir/build.log" || fail "the $a package's memsense lacks hardening"
done

step "installing the native packages with dpkg"
new=()
for pkg in memsense prometheus-node-exporter-memsense memsense-facts; do
  status=$(dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null || true)
  grep -qx 'install ok installed' <<<"$status" || new+=("$pkg")
done
purge_new() {
  rm -rf "$tmp"
  [ ${#new[@]} -eq 0 ] ||
    "${as_root[@]}" dpkg --purge "${new[@]}" >/dev/null
}
trap purge_new EXIT
# A machine running systemd would start the timer on install; the check
# needs it enabled, not running. Their dependencies (libjansson4, python3)
# are in from the builds.
"${as_root[@]}" "$top/scripts/no-service-start.sh" dpkg -i "$native_deb" "$exporter_deb" "$facts_deb" \
  >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg -i of the native packages"; }

step "the boards' binaries on the sample node"
sh "$top/tests/fixtures/sample-node.sh" "$tmp/node"
json='{"type":"LPDDR4X","buswidth":32,"datarate":4266000000,"totalsize":4294967296,"vendor":"Samsung","mr5":1,"mr6":7,"mr7":0,"mr8":24}'
# Where a qemu user emulator is at hand, the boards' binaries run the same
# way; under CI, where deps.sh has installed it, they must.
for deb_arch in "${boards[@]}"; do
  case $deb_arch in
    arm64) qemu_arch=aarch64 triplet=aarch64-linux-gnu ;;
    armhf) qemu_arch=arm triplet=arm-linux-gnueabihf ;;
    riscv64) qemu_arch=riscv64 triplet=riscv64-linux-gnu ;;
  esac
  if command -v "qemu-$qemu_arch" >/dev/null && [ -d "/usr/$triplet" ] &&
    [ -d "/usr/lib/$triplet" ]; then
    got=$("$with_fw_node" "$tmp/node" "qemu-$qemu_arch" -L "/usr/$triplet" \
      -E "LD_LIBRARY_PATH=/usr/lib/$triplet" "$tmp/$deb_arch/usr/bin/memsense" -j)
    [ "$got" = "$json" ] || fail "the $deb_arch binary printed $got"
    echo "ok: the $deb_arch package's memsense -j under qemu-$qemu_arch"
  elif [ "${CI:-}" = true ]; then
    fail "qemu-$qemu_arch or the $deb_arch libraries are missing: the $deb_arch binary cannot run"
  else
    echo "note: qemu-$qemu_arch or the $deb_arch libraries are missing; the binary was only inspected"
  fi
done

step "manual page and completion installed"
page=$(man -w memsense) || fail "man does not find memsense(1)"
[ "$page" = /usr/share/man/man1/memsense.1.gz ] || fail "man finds $page"
zcat "$page" | grep -F ".TH MEMSENSE 1 " | grep -F "\"memsense $deb_version\"" >/dev/null ||
  fail "the manual page does not say memsense $deb_version"
# bash-completion's own loader must find the file by the command's name.
offered=$(bash --norc --noprofile -c '
  source /usr/share/bash-completion/bash_completion
  __load_completion memsense || exit 1
  COMP_WORDS=(memsense -); COMP_CWORD=1
  _memsense
  echo "${COMPREPLY[*]}"') || fail "bash-completion does not load a completion for memsense"
[ "$offered" = "-h -j -J -s" ] || fail "the installed completion offers '$offered'"
echo "ok: $page; completion offers $offered"

step "the textfile service and timer as installed"
wants=/etc/systemd/system/timers.target.wants/prometheus-node-exporter-memsense.timer
# On a merged /usr, deb-systemd-helper names the unit by its /lib alias.
[ "$(readlink -f "$wants")" = "$(readlink -f "$units.timer")" ] ||
  fail "the timer is not enabled: $wants"
# verify exits 0 on unknown keys and bad values, with a message: any output fails.
verify=$(systemd-analyze verify "$units.service" "$units.timer" 2>&1) ||
  fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify says:
$verify"
# The hardening stays: systemd's own exposure score (0 to 10, in tenths
# here) may not rise above 1.5; it is 1.1, most of it for running as root,
# which writing the exporter's root-owned directory needs.
security=$(systemd-analyze security --offline=yes --threshold=15 "$units.service" 2>&1) ||
  fail "the service is less hardened than it was:
$security"
echo "ok: the timer is enabled; systemd-analyze verify has nothing to say; $(
  sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\).*/exposure \1/p' <<<"$security")"

step "the installed binary and the integrations from where the packages put them"
# Root's: facter's default directory is /etc/facter/facts.d for root only.
"${as_root[@]}" env CI="${CI:-}" PYTHONDONTWRITEBYTECODE=1 python3 "$top/tests/deb/installed_test.py" "$build" ||
  fail "the installed integrations"
echo "deb-check: all packages built, lint clean; the installed packages work"
