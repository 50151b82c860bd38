#!/usr/bin/env bash
# Checks the devicetree binding (contrib/devicetree/zavareru.yaml) and holds
# memsense to it (binding_test.py): with this machine's dt-schema, then with
# trixie's in a fresh trixie root (deb/root.sh). trixie has dt-schema in
# its backports only, as has this machine when it is trixie: a root made for
# a test takes it from there; this machine's apt sources are left alone, and
# the run says that the trixie root's leg is this release's. Any other
# release without it is a leg that cannot run: under CI=true, a failure.
#
#   tests/binding/run.sh BUILD      env: MEMSENSE_BINDING_TRIXIE_LEG=no leaves out the trixie root
set -euo pipefail
shopt -s inherit_errexit
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
build=${1:?usage: tests/binding/run.sh BUILD}
test=(python3 -B tests/binding/binding_test.py "$build")

scripts/deps.sh binding
# Read whole before it is searched: grep -q leaving early would end
# apt-cache with SIGPIPE, and the pipeline would say "no" under pipefail.
has_candidate() {
  local policy
  policy=$(apt-cache policy "$1" 2>/dev/null) || return 1
  grep -q '^ *Candidate: [^(]' <<<"$policy"
}
# shellcheck disable=SC1091 # the running system's, not ours
codename() { (. /etc/os-release && echo "$VERSION_CODENAME"); }
# with_backports: installs dt-schema from this release's backports.
# From the archive apt already uses, which may be a fixed copy whose
# Release files are past their Valid-Until.
with_backports() {
  local codename
  codename=$(codename)
  echo "deb $(deb/root.sh mirror) $codename-backports main" >/etc/apt/sources.list.d/memsense-backports.list
  apt-get -o DPkg::Lock::Timeout=600 -o Acquire::Check-Valid-Until=false update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends -t "$codename-backports" dt-schema >/dev/null
}

if command -v dt-validate >/dev/null || has_candidate dt-schema; then
  scripts/deps.sh dt-schema
elif [ -n "${MEMSENSE_RELEASE_ROOT:-}" ]; then
  with_backports
fi
if command -v dt-validate >/dev/null; then
  echo "== the binding with dt-schema $(dt-validate -V) (this machine's)"
  "${test[@]}"
elif [ "$(codename)" = trixie ] && [ -z "${MEMSENSE_RELEASE_ROOT:-}" ]; then
  echo "== this machine is trixie, whose dt-schema is in its backports only: its leg is the trixie root's"
elif [ "${CI:-}" = true ]; then
  echo "FAIL: no dt-validate on this $(codename) machine, and none to install from its archive: its leg of the binding cannot run" >&2
  exit 1
else
  echo "== no dt-schema in this release's archive: the binding is checked in the trixie root alone"
fi

# In a release's root the run is that release's alone. .ci/run's own run
# leaves the trixie root's leg to its trixie stage, whose binding stage runs
# the same dt-schema (MEMSENSE_BINDING_TRIXIE_LEG=no).
if [ -n "${MEMSENSE_RELEASE_ROOT:-}" ]; then
  echo "== the trixie root's leg is left out in this $MEMSENSE_RELEASE_ROOT root: the machine's own run has it"
  exit 0
fi
if [ "${MEMSENSE_BINDING_TRIXIE_LEG:-yes}" = no ]; then
  echo "== the trixie root's leg is left out: the binding runs with trixie's dt-schema in .ci/run's trixie stage"
  exit 0
fi
# The suite runs there to copy out its nodes: strace for the cases that
# trace the reads.
tarball=$(deb/root.sh tarball trixie python3 device-tree-compiler libjansson4 strace)
# shellcheck disable=SC2016 # expanded in the root
deb/root.sh enter --bind "$top:$top" "$tarball" -- bash -c '
  set -euo pipefail
  cd "$1"
  '"$(declare -f codename with_backports)"'
  with_backports
  echo "== the binding with dt-schema $(dt-validate -V) (trixie-backports, in a trixie root)"
  shift
  "$@"' binding "$top" "${test[@]}"
