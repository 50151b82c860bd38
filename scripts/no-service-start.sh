#!/usr/bin/env bash
# Runs COMMAND with no service started by what it installs: the packages that
# make targets install (the node exporter) or check (the textfile timer) must
# not start a service, where it would listen for the network and outlive the
# run. Where no policy-rc.d says so already, one is put in place for this
# command only. Needs root.
#
#   scripts/no-service-start.sh COMMAND [ARG...]
set -euo pipefail
policy=/usr/sbin/policy-rc.d
[ -e "$policy" ] && exec "$@"
trap 'rm -f "$policy"' EXIT
printf '#!/bin/sh\n# Put here by memsense scripts/no-service-start.sh for one command.\nexit 101\n' >"$policy"
chmod 755 "$policy"
"$@"
