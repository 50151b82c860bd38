#!/usr/bin/env bash
# The Prometheus rules' check and unit tests by another release's promtool:
# in a fresh root of SUITE (deb/root.sh) with its prometheus package, the
# tree bound in read-only as it is. sid's is Prometheus 3, whose ranges leave
# out a sample exactly as old as the range: MemsenseDramNodeGone's week must
# still take in a sample a week old, and only a Prometheus 3 tries it.
#
#   fleet/test-rules.sh SUITE [MAJOR]    MAJOR: the Prometheus that SUITE must have
set -euo pipefail
shopt -s inherit_errexit
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: fleet/test-rules.sh SUITE [MAJOR]" >&2
  exit 2
fi
suite=$1
major=${2:-}
tarball=$(deb/root.sh tarball "$suite" prometheus)
# shellcheck disable=SC2016 # expanded in the root, from its arguments
deb/root.sh enter --ro-bind "$top:/src" "$tarball" -- bash -c '
  set -euo pipefail
  version=$(promtool --version)
  version=${version#promtool, version }
  version=${version%% *}
  echo "== promtool $version, $(. /etc/os-release && echo "$PRETTY_NAME")"
  if [ -n "$2" ] && [ "${version%%.*}" != "$2" ]; then
    echo "test-rules.sh: $1 has Prometheus $version, not $2" >&2
    exit 1
  fi
  cd /src
  promtool check rules contrib/prometheus/memsense.rules.yml
  promtool test rules tests/fleet/memsense.rules.test.yml tests/fleet/memsense.rules.outage.test.yml' test-rules "$suite" "$major"
