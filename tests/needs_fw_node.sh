# shellcheck shell=bash
# Sourced by the checks that run memsense on a fixture node. Where
# with-fw-node cannot set a node up here (no mount namespace to be had, as in
# a plain chroot whose / is no mount point), the check cannot run: it skips
# with the reason (status 77); in CI, where it must run, it fails.
#
#   needs_fw_node WITH_FW_NODE
needs_fw_node() {
  local why status
  why=$("$1" --check - 2>&1) && return 0
  status=$?
  if [ "$status" -ne 125 ] || [ "${CI:-}" = true ]; then
    echo "FAIL: with-fw-node --check exited with $status: $why" >&2
    exit 1
  fi
  echo "SKIP: no fixture node can be set up here: $why"
  exit 77
}
