#!/usr/bin/env bash
# contrib/prometheus/memsense.alertmanager.yml and its templates through
# "amtool check-config" of each release's Alertmanager: in a fresh root of
# each SUITE (deb/root.sh) with its prometheus-alertmanager, the tree
# bound in read-only as it is. An operator pastes the example into the
# configuration of whichever release the monitoring server runs.
#
#   fleet/check-alertmanager.sh SUITE...
set -euo pipefail
shopt -s inherit_errexit
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

if [ $# -lt 1 ]; then
  echo "usage: fleet/check-alertmanager.sh SUITE..." >&2
  exit 2
fi
for suite in "$@"; do
  tarball=$(deb/root.sh tarball "$suite" prometheus-alertmanager)
  # shellcheck disable=SC2016 # expanded in the root
  deb/root.sh enter --ro-bind "$top:/src" "$tarball" -- bash -c '
    set -euo pipefail
    version=$(amtool --version 2>&1)
    version=${version#amtool, version }
    echo "== amtool ${version%% *}, $(. /etc/os-release && echo "$PRETTY_NAME")"
    amtool check-config /src/contrib/prometheus/memsense.alertmanager.yml'
done
