# shellcheck shell=bash
# What the benchmarks share: a run inside a private namespace with the
# fixture node, and the instructions of one whole process, start to exit.
# Sourced by bench/run.sh and bench/musl.sh, after they set $host (a build
# with tests/with-fw-node) and $tmp (a scratch directory).
: "${host:?}" "${tmp:?}"
sh "$(dirname "${BASH_SOURCE[0]}")/../tests/fixtures/sample-node.sh" "$tmp/node"
in_node() { "$host/tests/with-fw-node" "$tmp/node" "$@"; }

# Callgrind's count, loader included.
instructions() {
  in_node valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" 2>&1 >/dev/null |
    sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
}

# qemu-user's count for a static binary of another machine: one instruction
# to a translation block, each block logged as it runs (QEMU_SINGLESTEP
# before qemu 8.1, QEMU_ONE_INSN_PER_TB after).
qemu_instructions() {
  local qemu=$1 binary=$2 log=$tmp/qemu.log
  in_node env QEMU_SINGLESTEP=1 QEMU_ONE_INSN_PER_TB=1 QEMU_LOG=exec,nochain \
    QEMU_LOG_FILENAME="$log" "$qemu" "$binary" >/dev/null
  grep -c '^Trace ' "$log"
}
