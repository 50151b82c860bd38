#!/bin/sh
# The fleet integrations against the real engines: the Ansible and facter facts and
# the node_exporter textfile script. Status 77 from a test is a skip (no
# namespaces or no engine outside CI); any other failure, and a skip under
# CI=true, fails the run.
#
#   tests/fleet/run.sh BUILD_DIR
set -u
build=${1:?usage: run.sh BUILD_DIR}
here=$(dirname "$0")
# No __pycache__ left in the source tree.
export PYTHONDONTWRITEBYTECODE=1
status=0
for test in ansible_fact_test.py facter_fact_test.py textfile_test.py; do
  python3 "$here/$test" "$build"
  rc=$?
  [ "$rc" -eq 0 ] || { [ "$rc" -eq 77 ] && [ "${CI:-}" != true ]; } || status=1
done
exit "$status"
