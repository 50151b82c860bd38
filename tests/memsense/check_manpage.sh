#!/usr/bin/env bash
# The manual page must format without a single warning, name every option
# the binary accepts, and show as examples exactly what the binary prints.
#
#   check_manpage.sh MANPAGE MEMSENSE WITH_FW_NODE SAMPLE_NODE_SCRIPT
set -euo pipefail
page=$1 bin=$2 with_fw_node=$3 sample=$4
# shellcheck source=tests/fixtures/needs_fw_node.bash
. "$(dirname "$0")/../fixtures/needs_fw_node.bash"
fail() { echo "FAIL: $*" >&2; exit 1; }

if ! command -v groff >/dev/null; then
  [ "${CI:-}" = true ] && fail "groff is needed"
  echo "SKIP: groff is not installed"; exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

! grep -n '@[A-Z_]*@' "$page" >&2 || fail "$page has a placeholder left"
groff -man -ww -z "$page" 2>"$tmp/warnings" || fail "groff failed on $page"
[ ! -s "$tmp/warnings" ] || { cat "$tmp/warnings" >&2; fail "groff warns about $page"; }
if command -v mandoc >/dev/null; then
  mandoc -Tlint -W warning "$page" >"$tmp/lint" 2>&1 || { cat "$tmp/lint" >&2; fail "mandoc warns"; }
elif [ "${CI:-}" = true ]; then
  fail "mandoc is needed"
else
  echo "note: mandoc is not installed; only groff judged the page"
fi

# Plain text. Its indents are the formatter's choice (groff 1.24 moved the
# paragraphs from 7 columns to 5), so they are read off the page: the
# paragraphs' from NAME's line.
groff -man -Tascii -P-cbou "$page" 2>/dev/null >"$tmp/page"
indent=$(sed -n '/^NAME$/{n;s/^\( *\).*/\1/p;q;}' "$tmp/page")
[ -n "$indent" ] || fail "no indented line under NAME in the formatted page"

# The usage text does not list -h; the page must: a tag at the paragraphs'
# indent, its text after it or, where the tag is too wide, below it.
"$bin" -h >"$tmp/usage"
for opt in -h $(grep -o -- ' -[A-Za-z]\b' "$tmp/usage" | sort -u); do
  grep -qE -- "^$indent$opt( {2}|\$)" "$tmp/page" || fail "OPTIONS does not describe $opt"
done

# Each example block must appear verbatim, lines in a row, all at one indent.
shows() {
  python3 - "$tmp/page" "$1" <<'PY' && return
import sys
page = open(sys.argv[1]).read().split("\n")
want = open(sys.argv[2]).read().rstrip("\n").split("\n")
def at(i):
    indent = page[i][:len(page[i]) - len(want[0])]
    return (indent.strip(" ") == "" and
            [line.rstrip() for line in page[i:i + len(want)]] ==
            [(indent + line).rstrip() for line in want])
sys.exit(0 if any(at(i) for i in range(len(page))) else 1)
PY
  fail "the page does not show what memsense $2 prints:
$(cat "$1")"
}
needs_fw_node "$with_fw_node"
sh "$sample" "$tmp/node"
for args in "" -s -j -J; do
  "$with_fw_node" "$tmp/node" "$bin" $args >"$tmp/out"
  shows "$tmp/out" "${args:-(summary)} on the sample node"
done
rm "$tmp/node/dram-mr5678"
"$with_fw_node" "$tmp/node" "$bin" >"$tmp/out"
shows "$tmp/out" "(summary) without mode registers"
for args in "" -s -j; do "$with_fw_node" - "$bin" $args; done >"$tmp/out"
shows "$tmp/out" "without a node, in every form"
echo "manual page: clean, all options described, examples match"
